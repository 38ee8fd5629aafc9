// Stage checks of the equaliser stages and the bass and highs effect slots (EQ to EQ 4, BIYF0-2, HIYF0-2).
