// The Hear (monitor) choice of an instance: which chain stage the listener
// hears.
//
// Each module page has a "Hear" switch bound to a byte of the page fields (or
// of the module's settings). Those switches are the hear points of the
// selection record (HearSelection, model/derived_settings.h): a switch that
// is on sets the point of the chain stage its module runs at. The store pass
// hands the selection to HearSelection::Update, which keeps one point (the
// newest choice) and computes the stage heard (`first_active`, the placed
// modules counted at their current place). The result goes back into:
//  - the Hear switches (only the kept one stays on; pass A then shows it),
//  - `ProcessingFields::hear_active` / `hear_stage`, which the state pass reads
//    for its Hear gates and ParSet::UpdateChainSwitches hands to the chain's
//    hear rule every block.
#pragma once

#include <cstdint>

struct ConfigFields;
struct DspSettings;
struct HearSelection;

// The hear point of every Hear switch; the placed modules (Immersive Bass,
// Bass EQ, True Bass, Sub Bass Boost, Bass Boost, Bass Clipper) at their base
// point, the equaliser and the Highs Exciter at the point of their current
// place. Unknown or absent places count at the module's first place.
struct HearSwitch {
    int32_t id;                             // the switch's widget
    const char* name;                       // its identifier name (for messages)
    uint8_t* (*field)(DspSettings& s);      // the byte the switch is bound to
    int32_t (*point)(const DspSettings& s);  // its hear point
};
const HearSwitch* hear_switches(int32_t& count);

// Sets the selection's points from the Hear switches: the switches are the
// whole choice, so every point is cleared first (the derived points are
// recomputed by HearSelection::Update).
void hear_points_from_switches(const DspSettings& s, HearSelection& hear);

// After HearSelection::Update: every Hear switch takes its point's flag, and
// the Hear state is published (see hear_state_publish).
void hear_points_to_switches(const HearSelection& hear, DspSettings& s, const ConfigFields& c);

// The Hear state the state pass and the chain read: active while a point is
// in use and the Hear and Difference buttons are enabled ("Enable Hear and
// Difference/Monitor buttons", a value of the pages' own record `c`; with the
// buttons disabled nobody could switch the Hear mode off again), at stage
// `first_active` (99: none).
void hear_state_publish(const HearSelection& hear, DspSettings& s, const ConfigFields& c);
