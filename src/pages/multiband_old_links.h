// The speed-link step of the old multiband compressor: with "Link upspeeds"
// (or "Link downspeeds") on, a user change of one band's speed is copied to all
// ten bands. The pages run it once when they are built; the load, store, state
// and status passes run it at the same point of their walk.
#pragma once

class Model;

// Upspeeds first, then downspeeds. Takes (tests and clears) the user-change
// flags of the speed sliders in band order and, when at least one was set and
// the link switch itself was not changed by a user, sets every slider of the
// group to the value of the last changed band. Missing widgets are skipped.
void link_old_multiband_speeds(Model& model);
