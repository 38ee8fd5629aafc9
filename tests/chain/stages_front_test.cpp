// Stage checks of the front repair chain (ANAL FM DE, PN, DC, DQ, PN2, DL, FH, NG ETC).
