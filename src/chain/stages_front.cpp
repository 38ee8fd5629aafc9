// Bodies and switches of the front repair chain (ANAL FM DE, PN, DC, DQ, PN2, DL, FH, NG ETC).
#include "chain/stages_front.h"
