// Stage checks of the natural dynamics, phase equaliser, AGC, ICN1, AG-C and AG-C2 stages.
