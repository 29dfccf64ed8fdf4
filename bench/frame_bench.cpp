// One frame of the transfer screen at 200x60: building it from WizardState and diffing it
// against the frame before, and the bytes that reach the console per frame while a download
// runs (numbers, spinner and bars change every tick) or while nothing changes.
#include <benchmark/benchmark.h>

#include "tui/renderer.hpp"
#include "wizard/render_frame.hpp"
#include "wizard/wizard_state.hpp"

namespace {

using namespace velmora;

WizardState transfer_state() {
    WizardState state;
    state.screen = Screen::DownloadInProgress;
    state.status_message = "Downloading with HTTP from Microsoft Azure Blob";
    state.save_dir = "/opt/velmora/downloads";
    state.started_at = std::chrono::steady_clock::now();
    return state;
}

// The snapshot of tick t of a 5-chunk download of 2 GiB that moves about 1.3 MB per tick.
ProgressSnapshot snapshot_at(std::uint64_t t) {
    ProgressSnapshot s;
    s.status = {DownloadStatus::Tag::Downloading};
    s.bytes_total = 2147483648ull;
    const std::uint64_t chunk = s.bytes_total / 5;
    for (std::uint64_t i = 0; i < 5; ++i) {
        const std::uint64_t done = std::min(chunk, (t * 262144 * (i + 3)) % (chunk + 1));
        s.chunks.push_back({i, done, chunk, done >= chunk});
        s.bytes_done += done;
    }
    s.speed = 10.5 * 1024 * 1024 + static_cast<double>(t % 7) * 40000;
    s.eta_secs = static_cast<double>(s.bytes_total - s.bytes_done) / s.speed;
    return s;
}

void BM_TransferFrameBuildAndDiff(benchmark::State& bs) {
    WizardState state = transfer_state();
    tui::Renderer renderer;
    std::uint64_t t = 0;
    std::size_t bytes = 0;
    const auto now = std::chrono::steady_clock::now();
    // One full paint first, so every measured frame is a diff.
    render_frame(renderer.begin_frame(200, 60), state, snapshot_at(t), now);
    (void)renderer.end_frame();
    for (auto _ : bs) {
        ++t;
        state.tick = t;
        const ProgressSnapshot snap = snapshot_at(t);
        tui::Buffer& frame = renderer.begin_frame(200, 60);
        render_frame(frame, state, snap, now + std::chrono::milliseconds(120 * t));
        const std::string_view out = renderer.end_frame();
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    bs.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TransferFrameBuildAndDiff);

void BM_TransferFrameBuildOnly(benchmark::State& bs) {
    WizardState state = transfer_state();
    tui::Buffer buf(tui::Rect{0, 0, 200, 60});
    const ProgressSnapshot snap = snapshot_at(42);
    const auto now = std::chrono::steady_clock::now();
    for (auto _ : bs) {
        buf.reset();
        render_frame(buf, state, snap, now);
        benchmark::DoNotOptimize(buf.cells().data());
    }
}
BENCHMARK(BM_TransferFrameBuildOnly);

// The product list with nothing changing: what an idle wizard writes per tick.
void BM_IdleProductFrame(benchmark::State& bs) {
    WizardState state;
    state.screen = Screen::PickProduct;
    state.products = Choice(std::vector<Product>(ALL_PRODUCTS.begin(), ALL_PRODUCTS.end()));
    tui::Renderer renderer;
    const auto now = std::chrono::steady_clock::now();
    render_frame(renderer.begin_frame(200, 60), state, {}, now);
    (void)renderer.end_frame();
    std::size_t bytes = 0;
    for (auto _ : bs) {
        ++state.tick;
        render_frame(renderer.begin_frame(200, 60), state, {}, now);
        bytes += renderer.end_frame().size();
    }
    bs.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleProductFrame);

// A full repaint (first frame or after a resize) for comparison.
void BM_TransferFullRepaint(benchmark::State& bs) {
    WizardState state = transfer_state();
    tui::Renderer renderer;
    const ProgressSnapshot snap = snapshot_at(42);
    const auto now = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (auto _ : bs) {
        renderer.invalidate();
        render_frame(renderer.begin_frame(200, 60), state, snap, now);
        bytes += renderer.end_frame().size();
    }
    bs.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TransferFullRepaint);

}  // namespace

BENCHMARK_MAIN();
