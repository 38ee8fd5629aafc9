// Output limiting.
