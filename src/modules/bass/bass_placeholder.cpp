// Bass effect modules: bass clipper, bass boost, bass synthesis, Basstardizer.
namespace kv_bass_placeholder {}
