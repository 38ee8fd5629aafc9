// The program-wide objects made before `main` (see static_init.h).
#include "cli/static_init.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "model/option_lists.h"
#include "runtime/assert_handler.h"
#include "runtime/kv_thread.h"
#include "runtime/random_sequence.h"
#include "runtime/thread_tuning.h"

// Defines program-wide tables and objects and fills them before main: a static object at the end
// of the anonymous namespace calls static_startup from its constructor. That function computes the
// oscillator tables and interpolator norms, reads the edition flags, sets up the instance registry
// mutex and option lists, then builds the application object and publishes it through a global
// pointer. Handlers registered with atexit take the mutex and the application down again. The
// order of steps in static_startup also fixes the order of destruction at exit.
float osc_table_t1[kOscillatorRows][8];
float osc_table_t1c[kOscillatorRows];
float osc_table_t2[kOscillatorRows][4];
float osc_table_t3[kOscillatorRows][4];
float osc_table_t4[kOscillatorRows][8];
float osc_table_t5[kOscillatorRows][8];

float interpolator_norm_a = 0.0f;
float interpolator_norm_b = 0.0f;

InstanceCpuEntry instance_cpu_table[16];

const char* web_structure_file = nullptr;
const char* web_overview_file = nullptr;

Application* application = nullptr;

namespace {

constexpr double kPi = 3.14159265358979323846;

void fill_oscillator_tables() {
    for (int32_t i = 0; i < kOscillatorRows; ++i) {
        const double h = static_cast<double>(i) / 4096.0;
        const double s2 = std::sin(2.0 * kPi * h);
        const double s4 = std::sin(4.0 * kPi * h);
        const double s6 = std::sin(6.0 * kPi * h);
        const double c6 = std::cos(6.0 * kPi * h);
        // The eighth-turn offset in h adds pi/2 to the phase, so q4 equals cos(4 pi h). In row 0
        // the sines are 0 while q4 and the cosines are 1.
        const double q4 = std::sin(4.0 * kPi * (h + 0.125));
        const double s7 = std::sin(7.0 * kPi * h);
        const double s75 = std::sin(7.5 * kPi * h);
        const double s8 = std::sin(8.0 * kPi * h);
        const double c7 = std::cos(7.0 * kPi * h);
        const double c75 = std::cos(7.5 * kPi * h);
        const double c8 = std::cos(8.0 * kPi * h);

        const float t1[8] = {static_cast<float>(s2),  static_cast<float>(s4),  static_cast<float>(s6),
                             static_cast<float>(q4),  static_cast<float>(s7),  static_cast<float>(s75),
                             static_cast<float>(s8),  0.0f};
        std::memcpy(osc_table_t1[i], t1, sizeof t1);
        // Table 4 holds the same eight columns as table 1, so a change to t1 reaches both.
        std::memcpy(osc_table_t4[i], t1, sizeof t1);
        osc_table_t1c[i] = static_cast<float>(c6);

        osc_table_t2[i][0] = static_cast<float>(s2);
        osc_table_t2[i][1] = static_cast<float>(s4);
        osc_table_t2[i][2] = static_cast<float>(s6);
        osc_table_t2[i][3] = static_cast<float>(q4);

        osc_table_t3[i][0] = static_cast<float>(s2);
        osc_table_t3[i][1] = static_cast<float>(s4);
        osc_table_t3[i][2] = static_cast<float>(c6);
        osc_table_t3[i][3] = static_cast<float>(q4);

        osc_table_t5[i][0] = static_cast<float>(s2);
        osc_table_t5[i][1] = static_cast<float>(s4);
        osc_table_t5[i][2] = static_cast<float>(c6);
        osc_table_t5[i][3] = static_cast<float>(q4);
        osc_table_t5[i][4] = static_cast<float>(c7);
        osc_table_t5[i][5] = static_cast<float>(c75);
        osc_table_t5[i][6] = static_cast<float>(c8);
        osc_table_t5[i][7] = 0.0f;
    }
}

// 1 / sum of sinc(a/4) w (w + 1) over the 16 odd taps a = -15..15, in single precision.
float interpolator_norm() {
    const float pi = static_cast<float>(kPi);
    float sum = 0.0f;
    for (int32_t k = 0; k < 16; ++k) {
        // a takes only odd values, so x is never 0 and the sinc division needs no special case.
        // The largest |a| is 15, where cos(15 pi / 32) is about 0.098, so the window stays
        // positive.
        const float a = static_cast<float>(2 * k - 15);
        const float x = a / 4.0f;
        const float sinc = std::sin(pi * x) / (pi * x);
        const float w = std::fmax(std::cos(a * pi / 32.0f), 0.0f);
        sum += sinc * w * (w + 1.0f);
    }
    return 1.0f / sum;
}

// The name is relative, so it is looked up in the working directory at start-up. Any kind of entry
// counts, and any stat failure reads as absent.
bool marker_exists(const char* name) {
    struct stat st{};
    return ::stat(name, &st) == 0;
}

void destroy_instance_registry_mutex() { pthread_mutex_destroy(&instance_registry_mutex); }

// The application object's destructor.
void destroy_static_web_threads() {
    Application* app = application;
    if (!app) return;
    // Cleared before the deletes, so a second call returns at once and code reading the global
    // meanwhile finds null rather than a half-destroyed object.
    application = nullptr;
    delete app->scheduler_thread;
    delete app->default_instance;
    if (app->semaphore_ready) sem_destroy(&app->semaphore);
    delete app;
}

// Constant-initialised, so it is already false before any constructor runs and no later
// initialiser resets it.
bool startup_done = false;

// Runs the start-up before `main`.
struct StaticStartup {
    StaticStartup() { static_startup(); }
} static_startup_runner;

}  // namespace

// Uses the low 15 bits of r: 0 gives about -0.45 and 32767 about 0.44997. The mask also makes a
// negative r land in this range.
float random_table_value(int r) {
    return static_cast<float>(r & 32767) * 0.000027465819585f - 0.449999988f;
}

void read_edition_flags() {
    edition_vek = marker_exists(".kv.vek");
    edition_dulm2 = marker_exists(".kv.dulm2");
    edition_dulm4 = marker_exists(".kv.dulm4");
    edition_dulm = edition_dulm2 || edition_dulm4;
    // True only when none of the three markers exists. With .kv.dulm4 alone, edition_dulm4 and
    // edition_dulm are set and edition_plain is false.
    edition_plain = !edition_dulm && !edition_vek;
}

void static_startup() {
    if (startup_done) return;
    // Set before the work starts, so a repeated or nested call does not build the objects twice.
    startup_done = true;

    // 1, 2. Tables and constants.
    fill_oscillator_tables();
    interpolator_norm_a = interpolator_norm();
    interpolator_norm_b = interpolator_norm();

    // The two 16-entry tables, the web interface file names.
    for (InstanceCpuEntry& entry : instance_cpu_table) entry = InstanceCpuEntry();
    web_structure_file = "SA.json";
    web_overview_file = nullptr;

    // Edition flags.
    read_edition_flags();

    // Instance registry.
    instance_registry_slot = nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread that already holds the registry lock can take it again without
    // deadlocking.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&instance_registry_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    // Exit handlers run in reverse order of registration. Registered before the application's
    // handler, this one runs after it, so the mutex still exists while the default instance is
    // deleted.
    std::atexit(destroy_instance_registry_mutex);

    // Option lists (the help texts are constant data and need no start-up).
    init_option_lists();

    // The application object with its default instance.
    Application* app = new Application();
    app->default_instance = new Instance();
    try {
        // Random table.
        random_seed(0);
        for (float& value : app->random_table) value = random_table_value(random_next());

        // The scheduler thread object, not started.
        app->scheduler_thread = new KV_Thread(1, "GUI Scheduler thread", [] {}, false, true, true);

        // Last-error text, semaphore, fields; the destructor at exit.
        clear_last_error_text();
        app->semaphore_ready = sem_init(&app->semaphore, 0, 0) == 0;
        // Published only once the random table, scheduler thread and semaphore are in place; until
        // then the global stays null, also while the default instance is being constructed.
        application = app;
        std::atexit(destroy_static_web_threads);
    } catch (...) {
        delete app->default_instance;
        app->default_instance = nullptr;
        throw;
    }

    // Thread registry: made on its first use, here, which also registers
    // its destruction at exit.
    (void)LinuxThreadIsRegistered(pthread_self());
}
