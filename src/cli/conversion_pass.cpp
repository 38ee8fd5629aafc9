// One conversion pass of the file processor (see conversion_pass.h).
#include "cli/conversion_pass.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <numeric>
#include <vector>

#include "cli/audio_file.h"
#include "cli/cli_services.h"
#include "cli/progress.h"
#include "cli/temporary_file.h"
#include "cli/true_peak.h"
#include "cli/verbose_summary.h"
#include "dsp/loudness/r128_meter.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "runtime/aligned_alloc.h"
#include "runtime/thread_tuning.h"

namespace {

// Frames of silence that run through the audio entry before the delay is read.
constexpr int32_t kDelayProbeFrames = 32768;
// The audio entry refreshes its rate and thread set-up every this many input bytes.
constexpr int64_t kRefreshBytes = 2048;
// Frames of one run through the audio entry's block entry.
constexpr int32_t kRunFrames = 1024;

// The sample layouts a pass reads and writes.
struct PassEnds {
    bool from_temporary = false;
    bool to_temporary = false;
    SampleFormat in_format;
    SampleFormat out_format;
};

inline bool read_pass_sample(BlockReader& reader, const PassEnds& ends, float* sample) {
    if (!ends.from_temporary) return reader.ReadSample(sample, ends.in_format);
    uint8_t bytes[kTemporarySampleBytes];
    const bool ok = reader.ReadBytes(bytes, kTemporarySampleBytes);
    *sample = ok ? DecodeTemporarySample(bytes) : 0.0f;
    return ok;
}

inline bool write_pass_sample(BlockWriter& writer, const PassEnds& ends, float sample) {
    if (!ends.to_temporary) return writer.WriteSample(sample, ends.out_format);
    uint8_t bytes[kTemporarySampleBytes];
    EncodeTemporarySample(sample, bytes);
    return writer.WriteBytes(bytes, kTemporarySampleBytes);
}

// The system's reason for a failed call, on the line after the error text.
void print_reason(std::FILE* console, int error_number) {
    if (error_number != 0) std::fprintf(console, "Reason: %s\n", std::strerror(error_number));
}

// Copies the rest of the reader's file to the writer; false when a write
// failed or the file could not be read.
bool copy_rest(BlockReader& reader, BlockWriter& writer) {
    uint8_t piece[4096];
    for (;;) {
        const int64_t got = reader.ReadUpTo(piece, sizeof piece);
        if (got > 0 && !writer.WriteBytes(piece, got)) return false;
        if (got < static_cast<int64_t>(sizeof piece)) break;
    }
    return !reader.error() && !writer.failed();
}

// The samples of one run go through the audio entry together: whole frames
// through its block entry, a lone sample at either end on its own, so that
// each sample meets the entry exactly as with one call per sample. `first`
// is the index of buf[0] in the interleaved stream (its parity is its
// channel); the set-up refresh, when asked for, comes with the first sample.
void process_run(ParSet& ps, float* buf, int64_t n, int64_t first, bool refresh, float rate) {
    int64_t i = 0;
    if (n > 0 && (first & 1)) {
        ps.ProcessFrameEx(buf[0], refresh, 1, rate);
        refresh = false;
        i = 1;
    }
    const int64_t frames = (n - i) / 2;
    if (frames > 0) {
        ps.ProcessFrames(buf + i, static_cast<int32_t>(frames), 2, refresh, rate);
        refresh = false;
        i += 2 * frames;
    }
    if (i < n) ps.ProcessFrameEx(buf[i], refresh, 0, rate);
}

}  // namespace

int RunConversionPass(Instance& instance, const RunOptions& o, const ConversionPass& pass, std::FILE* console) {
    ParSet& ps = *instance.par_set;
    ConsoleParSetFields& fields = *console_fields;
    float rate = o.sample_rate;
    const float output_factor = pass.output_factor;
    R128Meter* const meter = pass.meter;
    TruePeakMeter* const peak_meter = pass.peak_meter;
    PassEnds ends;
    ends.from_temporary = pass.from_temporary;
    ends.to_temporary = pass.to_temporary;
    ps.loudness_pass_mode = pass.r128_mode;

    // The samples of one run through the audio entry (the pass's only buffer
    // for them, on the stack).
    float run[2 * kRunFrames];

    io_block_size = o.io_block_size;
    flush_after_write = o.flush_after_write;
    BlockReader reader;
    BlockWriter writer;

    // The two ends.
    AudioInput input;
    const std::string& source_name = pass.from_temporary ? pass.temporary_path : o.input_path;
    if (pass.from_temporary) {
        reader.Start(pass.temporary_fd, true);
    } else {
        if (!input.Open(o.input_path)) {
            const int reason = errno;
            std::fprintf(console, "Error reading file %s\n", ShownName(o.input_path).c_str());
            print_reason(console, reason);
            return kExitError;
        }
        if (RefuseSameFile(input, o.output_path)) return kExitError;
        reader.Start(input.fd(), input.is_regular());
    }
    AudioOutput output;
    if (pass.to_temporary) {
        writer.Start(pass.temporary_fd, true);
    } else {
        if (!output.Open(o.output_path)) {
            const int reason = errno;
            if (pass.announce_output && !o.quiet) std::fputs("\n", console);
            std::fprintf(console, "Error writing file %s\n", ShownName(o.output_path).c_str());
            print_reason(console, reason);
            return kExitOutputError;
        }
        if (pass.announce_output && !o.quiet) std::fprintf(console, "Writing output to %s\n", ShownName(o.output_path).c_str());
        writer.Start(output.fd(), output.is_regular());
    }

    // The header, and how many samples to process.
    AudioHeader header;
    int64_t w = 0;                  // bytes counted per sample
    int64_t samples_to_process = 0;  // unless until_end
    bool until_end = false;
    if (pass.from_temporary) {
        // The layout the first pass wrote: its header, then exactly its samples.
        const TemporaryLayout& layout = *pass.layout;
        std::vector<uint8_t> skipped(layout.header.size());
        if (!reader.ReadBytes(skipped.data(), static_cast<int64_t>(skipped.size()))) {
            std::fprintf(console, "Error reading file %s\n", ShownName(source_name).c_str());
            output.Discard();
            return kExitError;
        }
        if (!writer.WriteBytes(layout.header.data(), static_cast<int64_t>(layout.header.size()))) {
            std::fprintf(console, "Unable to write to output, c=%lld\n", 0LL);
            print_reason(console, writer.error_number());
            output.Discard();
            return kExitOutputError;
        }
        ends.out_format = layout.output_format;
        rate = layout.sample_rate;
        w = layout.output_format.width();
        samples_to_process = layout.samples;
        header.bytes_to_process = samples_to_process * w;
        if (!pass.to_temporary) output.Reserve(static_cast<int64_t>(layout.header.size()) + header.bytes_to_process);
    } else {
        HeaderRequest request;
        request.quiet = o.quiet;
        request.format_given = o.sample_format_given;
        request.format.bits = o.bits_per_sample;
        request.format.is_float = o.float_samples;
        request.rate_given = o.sample_rate_given;
        if (ReadAudioHeader(input, reader, request, &header) != HeaderStatus::kOk) {
            output.Discard();
            return kExitError;
        }
        if (!WriteAudioHeader(writer, header)) {
            std::fprintf(console, "Unable to write to output, c=%lld\n", 0LL);
            print_reason(console, writer.error_number());
            output.Discard();
            return kExitOutputError;
        }
        // Without -r a RIFF/WAVE input is processed at its own rate.
        if (!o.sample_rate_given && !header.raw && header.sample_rate >= kMinSampleRate &&
            header.sample_rate <= kMaxSampleRate) {
            rate = static_cast<float>(header.sample_rate);
        }
        if (o.summary_rate_from_header) print_summary_rate(console, rate);
        ends.in_format = header.input_format;
        ends.out_format = header.output_format;
        w = header.input_format.width();
        until_end = header.until_end;
        samples_to_process = header.bytes_to_process / w;
        if (!pass.to_temporary && !until_end) {
            output.Reserve(static_cast<int64_t>(header.output_header.size()) +
                           samples_to_process * header.output_format.width());
        }
        if (pass.to_temporary && pass.layout) {
            pass.layout->header = header.output_header;
            pass.layout->output_format = header.output_format;
            pass.layout->samples = 0;
            pass.layout->sample_rate = rate;
        }
    }

    // From here on this thread feeds the audio entry: it runs at the audio
    // thread's priority until the pass returns.
    const AudioThreadPriority audio_priority;

    // The processing delay.
    int64_t delay = 0;  // samples, both channels counted
    if (pass.process) {
        if (!o.quiet) std::fputs("Determining delay...", console);
        // Silence goes in on every call. The chain's output of silence is not
        // exactly zero (the input highpass leaves a tiny offset); fed back in,
        // it would be raised by the AGC drive once per trip round the delay,
        // so the level left in the modules at the start of the programme
        // would depend on the delay, i.e. on the processing thread count.
        for (int32_t frame = 0; frame < kDelayProbeFrames; frame += kRunFrames) {
            const int32_t n = std::min(kRunFrames, kDelayProbeFrames - frame);
            std::fill(run, run + 2 * n, 0.0f);
            ps.ProcessFrames(run, n, 2, frame == 0, rate);
        }
        ps.ConfigureRates(rate);
        delay = ps.latency_total;
        if (!o.quiet) {
            put_repeated(console, '\b', 20);
            put_repeated(console, ' ', 20);
            put_repeated(console, '\b', 20);
            std::fprintf(console, "DELAY: %d samples (%d stereo samples)", static_cast<int>(delay),
                         static_cast<int>(delay / 2));
            if (pass.true_peak_factor > 0.0f) {
                std::fprintf(console, "; level reduced to %.1f%% for TruePeak\n",
                             static_cast<double>(pass.true_peak_factor * 100.0f));
            } else {
                std::fputs("\n", console);
            }
            std::fprintf(console, "%10lldK input                    output\n",
                         static_cast<long long>(header.bytes_to_process / 1024));
        }
    }

    // The frame loop. c counts bytes, k samples read.
    int64_t c = 0;
    int64_t k = 0;
    int64_t written = 0;
    bool write_failed = false;
    bool input_failed = false;
    auto write_sample = [&](float s, int64_t index) {
        if (meter) meter->AddSample(rate, static_cast<int32_t>(index & 1), s);
        if (peak_meter) peak_meter->Add(static_cast<uint32_t>(index & 1), s);
        if (write_pass_sample(writer, ends, s)) {
            ++written;
            return true;
        }
        std::fprintf(console, "Unable to write to output, c=%lld\n", static_cast<long long>(c));
        print_reason(console, writer.error_number());
        write_failed = true;
        return false;
    };

    // The frames go through in runs that begin where the per-sample refresh
    // of the set-up falls (every kRefreshBytes input bytes), so that every
    // refresh comes with the first sample of a run.
    const int64_t refresh_samples = kRefreshBytes / std::gcd(kRefreshBytes, w);
    const int64_t run_samples = std::min<int64_t>(refresh_samples, 2 * kRunFrames);
    // Spans of samples go to the writer's block at once where nothing else
    // looks at each sample (no meters, no temporary layout) and the progress
    // steps fall on whole samples.
    const bool span_writes = !meter && !peak_meter && !ends.to_temporary && kProgressStepBytes % w == 0;
    bool input_ended = false;
    while (!input_ended && (until_end || k < samples_to_process)) {
        const int64_t k0 = k;
        int64_t want = run_samples - (k0 % run_samples);
        if (!until_end) want = std::min(want, samples_to_process - k0);
        // Read the run. A read that fails stops it; what it read is processed
        // and kept.
        int64_t n = 0;
        bool read_error = false;
        int error_number = 0;
        bool short_end = false;  // ended before the header's count
        int64_t padded = -1;     // the index of the silence that completes a cut frame
        for (; n < want; ++n) {
            // The samples already in the reader's block come in one span.
            if (!ends.from_temporary) {
                const int64_t got = reader.ReadBufferedSamples(run + n, want - n, ends.in_format);
                if (pass.apply_input_gain) {
                    for (int64_t j = n; j < n + got; ++j) run[j] *= fields.input_gain[static_cast<uint32_t>((k0 + j) & 1)];
                }
                n += got;
                if (n == want) break;
            }
            float s = 0.0f;
            if (!read_pass_sample(reader, ends, &s)) {
                if (reader.error()) {
                    read_error = true;
                    error_number = reader.error_number();
                    break;
                }
                short_end = !until_end && (k0 + n) * w > 0;
                input_ended = true;
                // A frame cut in half is completed with silence on the right.
                if (((k0 + n) & 1) == 0) break;
                s = 0.0f;
                padded = n;
            }
            if (pass.apply_input_gain) s *= fields.input_gain[static_cast<uint32_t>((k0 + n) & 1)];
            run[n] = s;
            if (padded >= 0) {
                ++n;
                break;
            }
        }
        if (pass.process && n > 0) process_run(ps, run, n, k0, (k0 * w) % kRefreshBytes == 0, rate);
        const int64_t end_at = padded >= 0 ? padded : n;  // where the end of the input was met
        bool stop = false;
        for (int64_t i = 0; i < n; ++i) {
            if (span_writes && k >= delay) {
                // A span up to the end of the input, the next progress step
                // or the end of the writer's block, as the loop below would
                // write it.
                const int64_t stop_at = short_end && end_at >= i ? end_at : n;
                const int64_t to_step = ((kProgressStepBytes - c % kProgressStepBytes) % kProgressStepBytes) / w;
                const int64_t m = writer.WriteBufferedSamples(run + i, std::min(stop_at - i, to_step + 1),
                                                              output_factor, ends.out_format);
                if (m > 0) {
                    written += m;
                    c += w * (m - 1);
                    k += m - 1;
                    i += m - 1;
                    if (c % kProgressStepBytes == 0) {
                        ProgressStep(c, o.quiet, fields.progress_countdown, fields.progress_step, ps.level_meters,
                                     console);
                    }
                    c += w;
                    ++k;
                    continue;
                }
            }
            if (i == end_at && short_end) {
                // The audio read so far is processed and kept.
                std::fprintf(console, "Unexpected end of file encountered, c=%lld\n", static_cast<long long>(c));
            }
            const float s = run[i] * output_factor;
            if (k >= delay && !write_sample(s, k)) {
                stop = true;
                break;
            }
            if (c % kProgressStepBytes == 0) {
                ProgressStep(c, o.quiet, fields.progress_countdown, fields.progress_step, ps.level_meters, console);
            }
            c += w;
            ++k;
        }
        if (stop) break;
        if (read_error) {
            std::fprintf(console, "Error reading file %s\n", ShownName(source_name).c_str());
            print_reason(console, error_number);
            input_failed = true;
            break;
        }
        if (input_ended && end_at == n && short_end) {
            std::fprintf(console, "Unexpected end of file encountered, c=%lld\n", static_cast<long long>(c));
        }
    }

    // A header followed by no audio (a 0-frame file, an upstream that died
    // after the header) is an empty input: nothing replaces the old output.
    const int64_t consumed = k;
    if (consumed == 0 && !pass.from_temporary && !write_failed && !input_failed) {
        std::fprintf(console, "Error: The input holds no audio (no sample follows its header); there is no audio to "
                              "process.\n");
        output.Discard();
        return kExitError;
    }

    // The tail: the samples still inside the processing come out with zeros
    // behind them, so that the output is exactly as long as the input read.
    if (!write_failed && !input_failed && pass.process) {
        while (k < delay) {
            const int64_t n = std::min<int64_t>(delay - k, 2 * kRunFrames);
            std::fill(run, run + n, 0.0f);
            process_run(ps, run, n, k, false, rate);
            c += n * w;
            k += n;
        }
        const int64_t tail = delay < consumed ? delay : consumed;
        for (int64_t j = 0; j < tail && !write_failed;) {
            const int64_t n = std::min<int64_t>(tail - j, 2 * kRunFrames);
            std::fill(run, run + n, 0.0f);
            process_run(ps, run, n, k, false, rate);
            for (int64_t i = 0; i < n; ++i) {
                if (!write_sample(run[i] * output_factor, k)) break;
                c += w;
                ++k;
            }
            j += n;
        }
        if (!write_failed && (k & 1)) {
            float zero = 0.0f;
            ps.ProcessFrame(zero, 1, rate);
        }
    }

    // The last progress line, then the line cleared.
    if (!o.quiet) {
        progress_tick(c, fields.progress_countdown, ps.level_meters, console);
        put_repeated(console, ' ', 61);
        put_repeated(console, '\b', 31);
        put_repeated(console, '\b', 30);
    }

    // Bytes of a partial frame at the end of the data chunk, kept after the
    // audio (they count to the output's data chunk).
    int64_t kept_partial = pass.from_temporary && pass.layout ? pass.layout->data_partial : 0;
    // 8, 9. What follows the audio, the last block, the output in place. A
    // pass over the temporary file in place leaves what follows its audio
    // where it is.
    if (!write_failed && !input_failed && !(pass.from_temporary && pass.to_temporary)) {
        const bool copied =
            pass.from_temporary ? copy_rest(reader, writer) : CopyTrailer(reader, writer, header, &kept_partial);
        if (!copied) {
            if (reader.error()) {
                std::fprintf(console, "Error reading file %s\n", ShownName(source_name).c_str());
                print_reason(console, reader.error_number());
                input_failed = true;
            } else {
                std::fprintf(console, "Unable to write to output, c=%lld\n", static_cast<long long>(c));
                print_reason(console, writer.error_number());
                write_failed = true;
            }
        }
    }
    if (!write_failed && !input_failed && !writer.Finish()) {
        std::fprintf(console, "Unable to write to output, c=%lld\n", static_cast<long long>(c));
        print_reason(console, writer.error_number());
        write_failed = true;
    }
    // An output file gets the lengths of what it really holds (the input's
    // may be wrong, for streaming, or describe audio that never came).
    if (!write_failed && !input_failed && !pass.to_temporary && output.is_regular()) {
        const int64_t header_bytes = pass.from_temporary ? static_cast<int64_t>(pass.layout->header.size())
                                                         : static_cast<int64_t>(header.output_header.size());
        if (header_bytes > 0 &&
            !FixOutputLengths(output.fd(), header_bytes, written * ends.out_format.width() + kept_partial,
                              writer.bytes_written())) {
            const int reason = errno;
            std::fprintf(console, "Unable to write to output, c=%lld\n", static_cast<long long>(c));
            print_reason(console, reason);
            write_failed = true;
        }
    }
    input.Close();
    if (write_failed || input_failed) {
        output.Discard();
        // The reader of the output went away: end as a program killed by the
        // signal would (SIGPIPE is ignored so that a gone reader of the
        // messages cannot end the run).
        if (write_failed && writer.error_number() == EPIPE) {
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
        }
        return write_failed ? kExitOutputError : kExitError;
    }
    if (pass.to_temporary) {
        if (pass.layout && !pass.from_temporary) {
            pass.layout->samples = written;
            pass.layout->data_partial = kept_partial;
        }
        return kExitOk;
    }
    // A part of the processing that could not get its memory has not
    // processed: the result is not taken for the output.
    if (const int32_t failed = aligned_alloc_failures()) {
        std::fprintf(console,
                     "Error: Out of memory: %d allocation%s of the processing failed; the output is not written.\n"
                     "Reason: %s\n",
                     failed, failed == 1 ? "" : "s", std::strerror(ENOMEM));
        output.Discard();
        return kExitError;
    }
    if (!output.Commit()) return kExitOutputError;
    if (!o.quiet) std::fputs("Done.\n", console);
    return kExitOk;
}
