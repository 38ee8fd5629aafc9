// Stage checks of the multiband, LP ETC, SB1, SB2, ICN2, 412-1 and bass protection stages.
