// The processing pages of an instance's Model: the page groups are created
// into the Model while it is built (through its build steps), from the
// instance's processing settings record (with its page fields) and the
// pages' own record (ConfigFields), and the synchronisation passes of those
// groups run through the functions below.
//
// Kept apart from instance.h on purpose: the pass driver of the pages and the
// instance's pass hooks share a name, so no file includes both.
#pragma once

#include <cstdint>

struct DspSettings;
struct ConfigFields;
class ParSet;
class Model;
struct ModelBuildSteps;
struct InstancePages;
struct PresetStore;

// Made before the Model. `settings` (the instance's settings record) and
// `config` (the pages' own record) must outlive the Model's widgets. With
// `parset` the passes hand their follow-ups to it (the CPU page's thread count
// and channel split after each store).
InstancePages* instance_pages_new(DspSettings* settings, ConfigFields* config, ParSet* parset = nullptr);
// Deleted after the Model whose pages it made.
void instance_pages_delete(InstancePages* pages);
// The instance's preset store: the passes copy the active presets to and
// from it and mark the active processing preset in it (null: none).
void instance_pages_set_preset_store(InstancePages* pages, PresetStore* store);
// The chain whose module displays the pages show, for a Model whose pages
// were made while the chain was still being built (the parameter set had no
// chain context yet): its displays are bound to `chain` now, as the creator
// binds them when the chain is there first.
class ChainContext;
void instance_pages_bind_chain(Model& model, ChainContext* chain);
// Build steps that create every processing page group into the Model.
ModelBuildSteps instance_pages_build_steps(InstancePages* pages);

// The passes over the pages of a Model built with instance_pages_build_steps;
// for any other Model they do nothing (and the deprecated check is false).
void instance_pages_load_from_parset(Model& model);
void instance_pages_store_to_parset(Model& model);
void instance_pages_update_enable_states(Model& model);
// The status pass; it also posts the RDS message below to the message list
// once when a text template asked for track information ("\W"), which has
// no source here and sends nothing.
void instance_pages_update_status(Model& model, int32_t force);
// The live status texts that change between the passes (the stream
// statistics), brought up to date for a view about to read them.
void instance_pages_refresh_statistics(Model& model);
extern const char kRdsTrackInfoMessage[];
constexpr int32_t kRdsTrackInfoMessageCode = -6;
bool instance_pages_update_deprecated(Model& model);
// The CPU page's thread count and channel split become the ParSet's thread
// settings and are committed (what every store pass ends with).
void instance_pages_commit_thread_settings(Model& model);
// Number of page groups made into the Model (0 without pages).
int32_t instance_pages_group_count(const Model& model);
