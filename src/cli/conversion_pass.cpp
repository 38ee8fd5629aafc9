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

// The state of one pass from its two ends to its result. Each step below
// returns kPassGoesOn, or the exit code the pass ends with.
constexpr int kPassGoesOn = -1;

class PassRun {
public:
    PassRun(Instance& instance, const RunOptions& o, const ConversionPass& pass, std::FILE* console)
        : ps_(*instance.par_set),
          fields_(*console_fields),
          o_(o),
          pass_(pass),
          console_(console),
          rate_(o.sample_rate),
          source_name_(pass.from_temporary ? pass.temporary_path : o.input_path) {
        ends_.from_temporary = pass.from_temporary;
        ends_.to_temporary = pass.to_temporary;
    }

    int OpenEnds();
    int ReadHeader();
    void MeasureDelay();
    void ProcessProgramme();
    int RefuseEmptyInput();
    void WriteTail();
    void ClearProgressLine();
    void CopyWhatFollowsTheAudio();
    int Conclude();

private:
    // What one read of a run found.
    struct RunRead {
        int64_t count = 0;
        bool read_error = false;
        int error_number = 0;
        bool short_end = false;  // ended before the header's count
        int64_t padded = -1;     // the index of the silence that completes a cut frame
    };

    RunRead ReadRun(int64_t first, int64_t want);
    bool WriteRun(const RunRead& read, bool span_writes);
    bool WriteSample(float s, int64_t index);
    bool Failed() const { return write_failed_ || input_failed_; }
    void ReportWriteError(int reason) {
        std::fprintf(console_, "Unable to write to output, c=%lld\n", static_cast<long long>(bytes_));
        print_reason(console_, reason);
        write_failed_ = true;
    }
    void ReportReadError(int reason) {
        std::fprintf(console_, "Error reading file %s\n", ShownName(source_name_).c_str());
        print_reason(console_, reason);
        input_failed_ = true;
    }
    void StepProgress() {
        if (bytes_ % kProgressStepBytes == 0) {
            ProgressStep(bytes_, o_.quiet, fields_.progress_countdown, fields_.progress_step, ps_.level_meters,
                         console_);
        }
    }

    ParSet& ps_;
    ConsoleParSetFields& fields_;
    const RunOptions& o_;
    const ConversionPass& pass_;
    std::FILE* console_;
    float rate_;
    const std::string& source_name_;
    PassEnds ends_;
    BlockReader reader_;
    BlockWriter writer_;
    AudioInput input_;
    AudioOutput output_;
    AudioHeader header_;
    int64_t sample_bytes_ = 0;        // bytes counted per sample
    int64_t samples_to_process_ = 0;  // unless until_end_
    bool until_end_ = false;
    int64_t delay_ = 0;               // samples, both channels counted
    int64_t bytes_ = 0;               // input bytes counted so far
    int64_t samples_ = 0;             // samples read so far
    int64_t consumed_ = 0;            // samples read from the input
    int64_t written_ = 0;
    bool write_failed_ = false;
    bool input_failed_ = false;
    bool input_ended_ = false;
    // Bytes of a partial frame at the end of the data chunk, kept after the
    // audio (they count to the output's data chunk).
    int64_t kept_partial_ = 0;
    // The samples of one run through the audio entry (the pass's only buffer
    // for them).
    float run_[2 * kRunFrames];
};

int PassRun::OpenEnds() {
    if (pass_.from_temporary) {
        reader_.Start(pass_.temporary_fd, true);
    } else {
        if (!input_.Open(o_.input_path)) {
            const int reason = errno;
            std::fprintf(console_, "Error reading file %s\n", ShownName(o_.input_path).c_str());
            print_reason(console_, reason);
            return kExitError;
        }
        if (RefuseSameFile(input_, o_.output_path)) return kExitError;
        reader_.Start(input_.fd(), input_.is_regular());
    }
    if (pass_.to_temporary) {
        writer_.Start(pass_.temporary_fd, true);
    } else {
        if (!output_.Open(o_.output_path)) {
            const int reason = errno;
            if (pass_.announce_output && !o_.quiet) std::fputs("\n", console_);
            std::fprintf(console_, "Error writing file %s\n", ShownName(o_.output_path).c_str());
            print_reason(console_, reason);
            return kExitOutputError;
        }
        if (pass_.announce_output && !o_.quiet)
            std::fprintf(console_, "Writing output to %s\n", ShownName(o_.output_path).c_str());
        writer_.Start(output_.fd(), output_.is_regular());
    }
    return kPassGoesOn;
}

// The header, and how many samples to process.
int PassRun::ReadHeader() {
    if (pass_.from_temporary) {
        // The layout the first pass wrote: its header, then exactly its samples.
        const TemporaryLayout& layout = *pass_.layout;
        std::vector<uint8_t> skipped(layout.header.size());
        if (!reader_.ReadBytes(skipped.data(), static_cast<int64_t>(skipped.size()))) {
            std::fprintf(console_, "Error reading file %s\n", ShownName(source_name_).c_str());
            output_.Discard();
            return kExitError;
        }
        if (!writer_.WriteBytes(layout.header.data(), static_cast<int64_t>(layout.header.size()))) {
            std::fprintf(console_, "Unable to write to output, c=%lld\n", 0LL);
            print_reason(console_, writer_.error_number());
            output_.Discard();
            return kExitOutputError;
        }
        ends_.out_format = layout.output_format;
        rate_ = layout.sample_rate;
        sample_bytes_ = layout.output_format.width();
        samples_to_process_ = layout.samples;
        header_.bytes_to_process = samples_to_process_ * sample_bytes_;
        if (!pass_.to_temporary)
            output_.Reserve(static_cast<int64_t>(layout.header.size()) + header_.bytes_to_process);
        return kPassGoesOn;
    }
    HeaderRequest request;
    request.quiet = o_.quiet;
    request.format_given = o_.sample_format_given;
    request.format.bits = o_.bits_per_sample;
    request.format.is_float = o_.float_samples;
    request.rate_given = o_.sample_rate_given;
    if (ReadAudioHeader(input_, reader_, request, &header_) != HeaderStatus::kOk) {
        output_.Discard();
        return kExitError;
    }
    if (!WriteAudioHeader(writer_, header_)) {
        std::fprintf(console_, "Unable to write to output, c=%lld\n", 0LL);
        print_reason(console_, writer_.error_number());
        output_.Discard();
        return kExitOutputError;
    }
    // Without -r a RIFF/WAVE input is processed at its own rate.
    if (!o_.sample_rate_given && !header_.raw && header_.sample_rate >= kMinSampleRate &&
        header_.sample_rate <= kMaxSampleRate) {
        rate_ = static_cast<float>(header_.sample_rate);
    }
    if (o_.summary_rate_from_header) print_summary_rate(console_, rate_);
    ends_.in_format = header_.input_format;
    ends_.out_format = header_.output_format;
    sample_bytes_ = header_.input_format.width();
    until_end_ = header_.until_end;
    samples_to_process_ = header_.bytes_to_process / sample_bytes_;
    if (!pass_.to_temporary && !until_end_) {
        output_.Reserve(static_cast<int64_t>(header_.output_header.size()) +
                        samples_to_process_ * header_.output_format.width());
    }
    if (pass_.to_temporary && pass_.layout) {
        pass_.layout->header = header_.output_header;
        pass_.layout->output_format = header_.output_format;
        pass_.layout->samples = 0;
        pass_.layout->sample_rate = rate_;
    }
    return kPassGoesOn;
}

void PassRun::MeasureDelay() {
    if (!pass_.process) return;
    if (!o_.quiet) std::fputs("Determining delay...", console_);
    // Silence goes in on every call. The chain's output of silence is not
    // exactly zero (the input highpass leaves a tiny offset); fed back in,
    // it would be raised by the AGC drive once per trip round the delay,
    // so the level left in the modules at the start of the programme
    // would depend on the delay, i.e. on the processing thread count.
    for (int32_t frame = 0; frame < kDelayProbeFrames; frame += kRunFrames) {
        const int32_t n = std::min(kRunFrames, kDelayProbeFrames - frame);
        std::fill(run_, run_ + 2 * n, 0.0f);
        ps_.ProcessFrames(run_, n, 2, frame == 0, rate_);
    }
    ps_.ConfigureRates(rate_);
    delay_ = ps_.latency_total;
    if (o_.quiet) return;
    put_repeated(console_, '\b', 20);
    put_repeated(console_, ' ', 20);
    put_repeated(console_, '\b', 20);
    std::fprintf(console_, "DELAY: %d samples (%d stereo samples)", static_cast<int>(delay_),
                 static_cast<int>(delay_ / 2));
    if (pass_.true_peak_factor > 0.0f) {
        std::fprintf(console_, "; level reduced to %.1f%% for TruePeak\n",
                     static_cast<double>(pass_.true_peak_factor * 100.0f));
    } else {
        std::fputs("\n", console_);
    }
    std::fprintf(console_, "%10lldK input                    output\n",
                 static_cast<long long>(header_.bytes_to_process / 1024));
}

bool PassRun::WriteSample(float s, int64_t index) {
    if (pass_.meter) pass_.meter->AddSample(rate_, static_cast<int32_t>(index & 1), s);
    if (pass_.peak_meter) pass_.peak_meter->Add(static_cast<uint32_t>(index & 1), s);
    if (write_pass_sample(writer_, ends_, s)) {
        ++written_;
        return true;
    }
    ReportWriteError(writer_.error_number());
    return false;
}

// Reads up to `want` samples into the run, the first being sample `first` of
// the stream. A read that fails stops the run; what it read is processed and
// kept.
PassRun::RunRead PassRun::ReadRun(int64_t first, int64_t want) {
    RunRead read;
    int64_t& n = read.count;
    for (; n < want; ++n) {
        // The samples already in the reader's block come in one span.
        if (!ends_.from_temporary) {
            const int64_t got = reader_.ReadBufferedSamples(run_ + n, want - n, ends_.in_format);
            if (pass_.apply_input_gain) {
                for (int64_t j = n; j < n + got; ++j)
                    run_[j] *= fields_.input_gain[static_cast<uint32_t>((first + j) & 1)];
            }
            n += got;
            if (n == want) break;
        }
        float s = 0.0f;
        if (!read_pass_sample(reader_, ends_, &s)) {
            if (reader_.error()) {
                read.read_error = true;
                read.error_number = reader_.error_number();
                break;
            }
            read.short_end = !until_end_ && (first + n) * sample_bytes_ > 0;
            input_ended_ = true;
            // A frame cut in half is completed with silence on the right.
            if (((first + n) & 1) == 0) break;
            s = 0.0f;
            read.padded = n;
        }
        if (pass_.apply_input_gain) s *= fields_.input_gain[static_cast<uint32_t>((first + n) & 1)];
        run_[n] = s;
        if (read.padded >= 0) {
            ++n;
            break;
        }
    }
    return read;
}

// Writes the processed run past the delay; false when a write failed.
bool PassRun::WriteRun(const RunRead& read, bool span_writes) {
    const int64_t n = read.count;
    const int64_t end_at = read.padded >= 0 ? read.padded : n;  // where the end of the input was met
    const float output_factor = pass_.output_factor;
    for (int64_t i = 0; i < n; ++i) {
        if (span_writes && samples_ >= delay_) {
            // A span up to the end of the input, the next progress step
            // or the end of the writer's block, as the loop below would
            // write it.
            const int64_t stop_at = read.short_end && end_at >= i ? end_at : n;
            const int64_t to_step =
                ((kProgressStepBytes - bytes_ % kProgressStepBytes) % kProgressStepBytes) / sample_bytes_;
            const int64_t m = writer_.WriteBufferedSamples(run_ + i, std::min(stop_at - i, to_step + 1),
                                                           output_factor, ends_.out_format);
            if (m > 0) {
                written_ += m;
                bytes_ += sample_bytes_ * (m - 1);
                samples_ += m - 1;
                i += m - 1;
                StepProgress();
                bytes_ += sample_bytes_;
                ++samples_;
                continue;
            }
        }
        if (i == end_at && read.short_end) {
            // The audio read so far is processed and kept.
            std::fprintf(console_, "Unexpected end of file encountered, c=%lld\n", static_cast<long long>(bytes_));
        }
        const float s = run_[i] * output_factor;
        if (samples_ >= delay_ && !WriteSample(s, samples_)) return false;
        StepProgress();
        bytes_ += sample_bytes_;
        ++samples_;
    }
    if (input_ended_ && end_at == n && read.short_end) {
        std::fprintf(console_, "Unexpected end of file encountered, c=%lld\n", static_cast<long long>(bytes_));
    }
    return true;
}

// The frames go through in runs that begin where the per-sample refresh of
// the set-up falls (every kRefreshBytes input bytes), so that every refresh
// comes with the first sample of a run.
void PassRun::ProcessProgramme() {
    const int64_t refresh_samples = kRefreshBytes / std::gcd(kRefreshBytes, sample_bytes_);
    const int64_t run_samples = std::min<int64_t>(refresh_samples, 2 * kRunFrames);
    // Spans of samples go to the writer's block at once where nothing else
    // looks at each sample (no meters, no temporary layout) and the progress
    // steps fall on whole samples.
    const bool span_writes =
        !pass_.meter && !pass_.peak_meter && !ends_.to_temporary && kProgressStepBytes % sample_bytes_ == 0;
    while (!input_ended_ && (until_end_ || samples_ < samples_to_process_)) {
        const int64_t first = samples_;
        int64_t want = run_samples - (first % run_samples);
        if (!until_end_) want = std::min(want, samples_to_process_ - first);
        const RunRead read = ReadRun(first, want);
        if (pass_.process && read.count > 0)
            process_run(ps_, run_, read.count, first, (first * sample_bytes_) % kRefreshBytes == 0, rate_);
        // A failed write stops the pass before a read error is told.
        if (!WriteRun(read, span_writes)) break;
        if (read.read_error) {
            ReportReadError(read.error_number);
            break;
        }
    }
    consumed_ = samples_;
}

// A header followed by no audio (a 0-frame file, an upstream that died after
// the header) is an empty input: nothing replaces the old output.
int PassRun::RefuseEmptyInput() {
    if (consumed_ != 0 || pass_.from_temporary || Failed()) return kPassGoesOn;
    std::fprintf(console_, "Error: The input holds no audio (no sample follows its header); there is no audio to "
                           "process.\n");
    output_.Discard();
    return kExitError;
}

// The samples still inside the processing come out with zeros behind them,
// so that the output is exactly as long as the input read.
void PassRun::WriteTail() {
    if (Failed() || !pass_.process) return;
    while (samples_ < delay_) {
        const int64_t n = std::min<int64_t>(delay_ - samples_, 2 * kRunFrames);
        std::fill(run_, run_ + n, 0.0f);
        process_run(ps_, run_, n, samples_, false, rate_);
        bytes_ += n * sample_bytes_;
        samples_ += n;
    }
    const int64_t tail = delay_ < consumed_ ? delay_ : consumed_;
    for (int64_t j = 0; j < tail && !write_failed_;) {
        const int64_t n = std::min<int64_t>(tail - j, 2 * kRunFrames);
        std::fill(run_, run_ + n, 0.0f);
        process_run(ps_, run_, n, samples_, false, rate_);
        for (int64_t i = 0; i < n; ++i) {
            if (!WriteSample(run_[i] * pass_.output_factor, samples_)) break;
            bytes_ += sample_bytes_;
            ++samples_;
        }
        j += n;
    }
    if (!write_failed_ && (samples_ & 1)) {
        float zero = 0.0f;
        ps_.ProcessFrame(zero, 1, rate_);
    }
}

// The last progress line, then the line cleared.
void PassRun::ClearProgressLine() {
    if (o_.quiet) return;
    progress_tick(bytes_, fields_.progress_countdown, ps_.level_meters, console_);
    put_repeated(console_, ' ', 61);
    put_repeated(console_, '\b', 31);
    put_repeated(console_, '\b', 30);
}

// What follows the audio, the last block, and the output's lengths. A pass
// over the temporary file in place leaves what follows its audio where it is.
void PassRun::CopyWhatFollowsTheAudio() {
    kept_partial_ = pass_.from_temporary && pass_.layout ? pass_.layout->data_partial : 0;
    if (!Failed() && !(pass_.from_temporary && pass_.to_temporary)) {
        const bool copied = pass_.from_temporary ? copy_rest(reader_, writer_)
                                                 : CopyTrailer(reader_, writer_, header_, &kept_partial_);
        if (!copied) {
            if (reader_.error()) {
                ReportReadError(reader_.error_number());
            } else {
                ReportWriteError(writer_.error_number());
            }
        }
    }
    if (!Failed() && !writer_.Finish()) ReportWriteError(writer_.error_number());
    // An output file gets the lengths of what it really holds (the input's
    // may be wrong, for streaming, or describe audio that never came).
    if (!Failed() && !pass_.to_temporary && output_.is_regular()) {
        const int64_t header_bytes = pass_.from_temporary ? static_cast<int64_t>(pass_.layout->header.size())
                                                          : static_cast<int64_t>(header_.output_header.size());
        if (header_bytes > 0 &&
            !FixOutputLengths(output_.fd(), header_bytes, written_ * ends_.out_format.width() + kept_partial_,
                              writer_.bytes_written())) {
            ReportWriteError(errno);
        }
    }
}

int PassRun::Conclude() {
    input_.Close();
    if (Failed()) {
        output_.Discard();
        // The reader of the output went away: end as a program killed by the
        // signal would (SIGPIPE is ignored so that a gone reader of the
        // messages cannot end the run).
        if (write_failed_ && writer_.error_number() == EPIPE) {
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
        }
        return write_failed_ ? kExitOutputError : kExitError;
    }
    if (pass_.to_temporary) {
        if (pass_.layout && !pass_.from_temporary) {
            pass_.layout->samples = written_;
            pass_.layout->data_partial = kept_partial_;
        }
        return kExitOk;
    }
    // A part of the processing that could not get its memory has not
    // processed: the result is not taken for the output.
    if (const int32_t failed = aligned_alloc_failures()) {
        // Audio that went to standard output, a pipe or a device as it came
        // cannot be taken back: it is said to be unusable, not unwritten.
        const bool streamed = output_.is_stdout() || !output_.is_regular();
        std::fprintf(console_,
                     "Error: Out of memory: %d allocation%s of the processing failed; %s.\n"
                     "Reason: %s\n",
                     failed, failed == 1 ? "" : "s",
                     streamed ? "the audio written to the output is not processed right and must not be used"
                              : "the output is not written",
                     std::strerror(ENOMEM));
        output_.Discard();
        return kExitError;
    }
    if (!output_.Commit()) return kExitOutputError;
    if (!o_.quiet) std::fputs("Done.\n", console_);
    return kExitOk;
}

}  // namespace

int RunConversionPass(Instance& instance, const RunOptions& o, const ConversionPass& pass, std::FILE* console) {
    instance.par_set->loudness_pass_mode = pass.r128_mode;
    io_block_size = o.io_block_size;
    flush_after_write = o.flush_after_write;

    PassRun run(instance, o, pass, console);
    if (const int code = run.OpenEnds(); code != kPassGoesOn) return code;
    if (const int code = run.ReadHeader(); code != kPassGoesOn) return code;
    // From here on this thread feeds the audio entry: it runs at the audio
    // thread's priority until the pass returns.
    const AudioThreadPriority audio_priority;
    run.MeasureDelay();
    run.ProcessProgramme();
    if (const int code = run.RefuseEmptyInput(); code != kPassGoesOn) return code;
    run.WriteTail();
    run.ClearProgressLine();
    run.CopyWhatFollowsTheAudio();
    return run.Conclude();
}
