// Page checks of the Auto EQ, Natural Dynamics and Low Level Boost pages.
