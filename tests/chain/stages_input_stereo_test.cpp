// Stage checks of the input, phase rotation, stereo, fake stereo and pre-amplifier stages (II, PR ETC, ST, SD, DL).
