// Page checks of the AGC pages.
