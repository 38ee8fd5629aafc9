// The file processor's values and the settings writer of the program (see
// cli_services.h).
#include "cli/cli_services.h"

#include "instance/instance.h"
#include "instance/instance_pages.h"
#include "instance/instance_settings.h"

namespace {

ConsoleParSetFields g_console_values;

// The safe writer saves the instance's settings (AutoSave, final save) from
// the moment the program is loaded.
struct InstallSettingsWriter {
    InstallSettingsWriter() {
        set_settings_writer(&instance_settings_writer);
        // The synchronisation passes run over the instance's processing pages.
        set_parset_update_passes(instance_page_update_passes());
    }
} install_settings_writer;

}  // namespace

ParSet* console_parset = nullptr;
ConsoleParSetFields* console_fields = &g_console_values;

void console_fields_reset() { g_console_values = ConsoleParSetFields(); }
