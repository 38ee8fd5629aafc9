// Page checks of the Multiband Compressor 2 speeds, dynamics, gate, detection and bands pages.
