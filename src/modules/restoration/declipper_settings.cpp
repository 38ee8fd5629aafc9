/*
 * Holds two constant text tables, matched to the settings record and its option values purely by
 * position.
 */
#include "modules/restoration/declipper_settings.h"

// A missing entry would still compile, leaving a null last pointer.
const char* const kDeclipperSettingKeys[kDeclipperSettingCount] = {
    "DcEnable", "DcAnalog", "DcMaxPk",  "DcQual",   "DcStepRd", "DcMaxDis", "DcMarDef", "DcMarLik",
    "DcMarMay", "DcNotBel", "DcChkTil", "DcStrMar", "DcShoMar", "DcShoMOn", "DcForHi",  "DcIncStr",
    "DcIncTxt", "DcLMIgnL", "DcLMIgnS", "DcTilDef", "DcTilMov", "DcTiltOn", "DcTilMin", "DcTilMax",
    "DcChkSym", "DcIfType", "DcIfMar",  "DcDynLik", "DcDynMay", "DcDynSta", "DcDynDyn", "DcVeiNDw",
    "DcVeiSDw", "DcVeiS2N", "DcVeiMar", "DcMp3",    "DcMp3Mar", "DcMp3Smp",
};

// Values start at 1, so kDeclipIfEither (3) is at index 2.
const char* const kDeclipIfOptionTexts[4] = {"Short term", "Long term", "Either", "Both"};
