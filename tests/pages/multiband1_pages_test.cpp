// Page checks of the Multiband Compressor 1 pages.
