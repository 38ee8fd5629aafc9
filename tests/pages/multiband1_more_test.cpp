// Page checks of the Multiband Compressor 1 detection, bands and old multiband pages.
