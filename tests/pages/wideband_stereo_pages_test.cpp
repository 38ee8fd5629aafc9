// Page checks of the Wideband Compressor and stereo pages.
