// The R128 loudness mode of the file processor (see r128_passes.h).
#include "cli/r128_passes.h"

#include <cmath>
#include <cstdio>

#include "cli/conversion_pass.h"
#include "cli/temporary_file.h"
#include "cli/true_peak.h"
#include "dsp/loudness/r128_meter.h"
#include "engine/parset.h"
#include "instance/instance.h"

// ---- Pass control --------------------------------------------------------------

float R128TruePeakFactor(float true_peak_negated) {
    return std::pow(10.0f, (true_peak_negated - 1.0f) / 20.0f);
}

R128Decision R128Evaluate(float found_gain, bool has_loudness, int32_t pass, int32_t mode, float precision,
                          float true_peak_factor, bool quiet, std::FILE* console) {
    R128Decision d;
    d.gain = found_gain;
    // The evaluation is information: a quiet run keeps only the warning
    // that the passes were cut short.
    std::FILE* info = quiet ? nullptr : console;
    auto say = [info](const char* text) {
        if (info) std::fputs(text, info);
    };
    say("R128 ");
    const float g = found_gain;
    // Percentages relative to the processing's own level: the first pass's
    // output is kR128FirstPassScale times louder.
    const double shown = static_cast<double>(g) * 100.0 * (mode == 1 ? kR128FirstPassScale : 1.0);
    if (!has_loudness) {
        // Nothing to steer by: no gain can bring silence to the target, so the
        // output keeps the level the processing gave it.
        d.silent = true;
        d.next = R128Next::kFinal;
        d.gain = mode == 1 ? 1.0f / (kR128FirstPassScale * true_peak_factor) : 1.0f;
        say("output has no gated loudness (silent or below -70 LUFS), writing it at its processed level...\n\n");
    } else {
        const float p = std::pow(10.0f, precision / 20.0f);
        // With P <= 1 (precision 0 or below) no gain reaches the band; the
        // passes then go on until the limit.
        const bool band = p > 1.0f;
        if (1.0f / p < g && g < p) {
            say("target level reached, writing output...\n\n");
            d.next = R128Next::kFinal;
        } else if (g < 1.0f) {
            if (info) {
                std::fprintf(info, "output is too loud, needs to be %s to %.1f %%.\n\n",
                             mode == 1 ? "changed" : "reduced", shown);
            }
            d.next = (pass == 1 || !band) ? R128Next::kFurther : R128Next::kFinal;
        } else if (g > 1.0f) {
            if (info) std::fprintf(info, "output is too soft, needs to be increased to %.1fx %%.\n\n", shown);
            d.next = R128Next::kFurther;
        } else {
            d.next = R128Next::kFurther;
        }
        if (pass >= kR128MaxMeasuringPasses) {
            std::fputs("More than 32 passes, aborting (writing current result to file).\n", console);
            d.aborted = true;
            d.next = R128Next::kFinal;
        }
    }
    if (!quiet) {
        if (d.next == R128Next::kFurther) {
            std::fprintf(console, "R128 pass %d\n", pass + 1);
        } else {
            std::fputs("R128 final pass: ", console);
        }
    }
    return d;
}

bool R128HasGatedLoudness(const R128Meter& meter, float scale) {
    // Bin k stands for the block value k / 2 at the measured level.
    const double first = std::floor(2.0 * static_cast<double>(kR128AbsoluteGate) * static_cast<double>(scale)) + 1.0;
    if (!(first < static_cast<double>(kR128HistogramBins))) return false;
    for (int32_t k = first > 0.0 ? static_cast<int32_t>(first) : 0; k < kR128HistogramBins; ++k) {
        if (meter.BinCount(k) != 0) return true;
    }
    return false;
}

namespace {

struct MeterHolder {
    R128Meter* meter = nullptr;
    ~MeterHolder() { R128Meter::Destroy(meter); }
};

}  // namespace

int RunR128Passes(Instance& instance, const RunOptions& o, std::FILE* console) {
    ParSet& ps = *instance.par_set;

    // Set-up.
    MeterHolder holder;
    holder.meter = R128Meter::Create();
    if (!holder.meter) return kExitError;
    R128Meter& meter = *holder.meter;
    R128TemporaryFile temporary;
    if (!temporary.Create()) {
        std::fputs("Cannot create temporary file - sorry!\n", console);
        return kExitError;
    }
    if (!o.quiet) {
        std::fprintf(console, "R128: Using temporary file %s\n\n", ShownName(temporary.path()).c_str());
        std::fprintf(console, "R128 pass %d\n", 1);
    }

    const float t = R128TruePeakFactor(o.r128_true_peak);
    TemporaryLayout layout;

    ConversionPass pass;
    pass.temporary_fd = temporary.fd();
    pass.temporary_path = temporary.path();
    pass.layout = &layout;
    pass.meter = &meter;
    // The first pass: the input through the processing into the temporary file.
    pass.r128_mode = 1;
    pass.to_temporary = true;
    pass.output_factor = kR128FirstPassScale * t;
    pass.true_peak_factor = t;

    // The true peak of what the last measuring pass wrote: the final gain
    // may not lift it above the true-peak target.
    TruePeakMeter peaks;
    pass.peak_meter = &peaks;

    float final_gain = 1.0f;
    for (int32_t number = 1;; ++number) {
        meter.Reset();
        peaks.Reset();
        const int status = RunConversionPass(instance, o, pass, console);
        if (status != kExitOk) return status;

        const bool has_loudness = R128HasGatedLoudness(meter, number == 1 ? kR128FirstPassScale * t : 1.0f);
        const float g = has_loudness ? meter.FindGain(o.r128_target) : 1.0f;
        const R128Decision d =
            R128Evaluate(g, has_loudness, number, pass.r128_mode, o.r128_precision, t, o.quiet, console);
        if (!d.silent) ps.pass_gain = g / t;
        if (d.next == R128Next::kFinal) {
            final_gain = d.gain;
            break;
        }
        // A further pass: the temporary file through the processing, in place.
        pass.r128_mode = 2;
        pass.from_temporary = true;
        pass.apply_input_gain = false;
        pass.output_factor = t;
        pass.true_peak_factor = 0.0f;
    }

    // The true-peak target holds; a loudness target that cannot be met under
    // it is said so, and the output stays as loud as the target allows.
    const float ceiling = 32768.0f * std::pow(10.0f, o.r128_true_peak / 20.0f);
    const float peak = peaks.Peak();
    if (peak > 0.0f && final_gain * peak > ceiling) {
        const float allowed = ceiling / peak;
        const double reached = static_cast<double>(o.r128_target) +
                               20.0 * std::log10(static_cast<double>(allowed) / static_cast<double>(final_gain));
        std::fprintf(console,
                     "%sWarning: R128: the target of %.1f LUFS cannot be reached under the true-peak limit of "
                     "%.1f dBTP; the output is about %.1f LUFS.\n",
                     o.quiet ? "" : "\n", static_cast<double>(o.r128_target), static_cast<double>(o.r128_true_peak),
                     reached);
        final_gain = allowed;
    }

    // The final pass: the temporary file times the found gain into the output.
    pass.r128_mode = 2;
    pass.from_temporary = true;
    pass.to_temporary = false;
    pass.apply_input_gain = false;
    pass.process = false;
    pass.output_factor = final_gain;
    pass.meter = nullptr;
    pass.peak_meter = nullptr;
    pass.true_peak_factor = 0.0f;
    pass.announce_output = true;
    return RunConversionPass(instance, o, pass, console);
}
