// Stage checks of the output stages and stereo output paths.
