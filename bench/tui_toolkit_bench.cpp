// The TUI toolkit on a 200x60 screen: build a frame shaped like the transfer screen (blocks,
// paragraphs, tabs, gauge, bar chart) and diff it, when nothing changed, when the gauge and
// numbers move, and after a resize (full repaint). Bytes written per frame are counters.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/tui.hpp"

namespace {

using namespace velmora::tui;

// Draws a synthetic transfer screen from a single number t, so equal values of t give equal frames
// and different values move the text, gauge and bars. The frame benchmarks go through begin_frame,
// draw and end_frame in that order and add up the size of what end_frame returns. The idle and
// changing cases draw one frame before timing starts, so the first full paint is not counted. The
// diff benchmark leaves that cycle out and compares two prepared buffers directly.
const Color ACCENT = Color::rgb(34, 211, 238);
const Color TEXT = Color::rgb(226, 232, 240);
const Color INFO = Color::rgb(56, 189, 248);
const Color WARNING = Color::rgb(251, 191, 36);

void draw(Buffer& buf, std::uint64_t t) {
    const Rect area = buf.area();
    // On a 60-row screen the header and footer take 7 and 4 rows, which leaves 49 for the body.
    // The header's 7 rows are then split exactly into 4 and 3.
    const auto [header, body, footer] = split_vertical(area, {Length(7), Min(5), Length(4)});
    const auto [title, tabs] = split_vertical(header, {Length(4), Length(3)});
    const auto [progress, completion, chunks, runtime] =
        split_vertical(body, {Length(7), Length(3), Length(8), Min(3)});
    const Block panel{.border_style = Style{.fg = ACCENT}};
    // Works on a copy of panel, so each titled block keeps the accent border and panel itself
    // stays without a title.
    auto titled = [&](const char* name) {
        Block b = panel;
        b.title = name;
        return b;
    };
    Paragraph{.lines = {Line{"Velmora 580 Downloader  v3.0.28"}, Line{"Download  | Theme: Modern"}},
              .style = Style{.fg = TEXT, .bg = Color::rgb(18, 24, 31)},
              .alignment = Alignment::Center,
              .block = titled("Header")}
        .render(title, buf);
    Tabs{.titles = {" Intro ", " Product ", " Source ", " Method ", " Confirm ", " Download ", " Done ", " Error "},
         .selected = 5,
         .style = Style{.fg = Color::rgb(148, 163, 184)},
         .highlight_style = Style{.fg = palette::BLACK, .bg = ACCENT, .bold = true},
         .block = titled("Flow")}
        .render(tabs, buf);
    // Each tick adds 1.25 MiB: t = 2 shows 2621440 bytes.
    const std::uint64_t done = t * 1310720;
    // The seconds run from 10 to 59 and the speed from 10 to 12, so these numbers keep two digits
    // and a tick changes characters without shifting the rest of the line.
    Paragraph{.lines = {Line{"Status: Downloading", Style{.fg = INFO, .bold = true}},
                        Line{"Speed: " + std::to_string(10 + t % 3) + ".5 MB/s", Style{.fg = INFO}},
                        Line{"Elapsed: 00:" + std::to_string(10 + t % 50), Style{.fg = TEXT}},
                        Line{"Remaining: 03:" + std::to_string(10 + (t * 7) % 50), Style{.fg = WARNING}},
                        Line{"Downloaded: " + std::to_string(done) + " / 2147483648 bytes", Style{.fg = TEXT}}},
              .block = titled("Progress")}
        .render(progress, buf);
    const Block plain{.title = "Completion"};
    plain.render(completion, buf);
    // The remainder keeps the percentage within 0 to 100. The gauge is drawn into the inner area
    // of the block rendered just before, so it does not overwrite the border.
    Gauge{.percent = static_cast<std::uint16_t>(t % 101), .gauge_color = WARNING}.render(plain.inner(completion), buf);
    std::vector<Bar> bars;
    // Each bar moves at its own pace and wraps after 100: at t = 2 the bars stand at 6, 8, 10, 12
    // and 14, and at t = 40 the first one has wrapped from 120 to 19.
    for (std::uint64_t i = 0; i < 5; ++i) bars.push_back(Bar{"C" + std::to_string(i + 1), (t * (i + 3)) % 101});
    BarChart{.bars = std::move(bars),
             .bar_width = 6,
             .bar_gap = 1,
             .bar_style = Style{.fg = INFO},
             .value_style = Style{.fg = palette::BLACK, .bg = INFO, .bold = true},
             .label_style = Style{.fg = TEXT},
             .block = titled("Chunk Progress %")}
        .render(chunks, buf);
    Paragraph{.lines = {Line{"Downloading with HTTP from Microsoft Azure Blob", Style{.fg = INFO}}},
              .block = titled("Runtime")}
        .render(runtime, buf);
    // The spinner picks one of four characters by t, so t = 1 gives "/" and t = 5 gives it again.
    Paragraph{.lines = {Line{std::string(1, "|/-\\"[t % 4]) + " Active transfer", Style{.fg = INFO, .bold = true}},
                        Line{"Keys: p pause/resume | c cancel | t theme | q quit", Style{.fg = WARNING}}},
              .block = titled("Keybindings")}
        .render(footer, buf);
}

void BM_IdleFrame(benchmark::State& bs) {
    Renderer r;
    draw(r.begin_frame(200, 60), 1);
    (void)r.end_frame();
    std::size_t bytes = 0;
    for (auto _ : bs) {
        draw(r.begin_frame(200, 60), 1);
        bytes += r.end_frame().size();
    }
    // The counter is given the total over the run, and kAvgIterations divides it by the number of
    // iterations.
    bs.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleFrame);

void BM_ChangingFrame(benchmark::State& bs) {
    Renderer r;
    std::uint64_t t = 1;
    draw(r.begin_frame(200, 60), t);
    (void)r.end_frame();
    std::size_t bytes = 0;
    for (auto _ : bs) {
        // The increment comes first, so the first measured frame has t = 2 and differs from the
        // one painted before the loop.
        draw(r.begin_frame(200, 60), ++t);
        bytes += r.end_frame().size();
    }
    bs.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ChangingFrame);

void BM_FullRepaint(benchmark::State& bs) {
    Renderer r;
    std::size_t bytes = 0;
    for (auto _ : bs) {
        // Invalidating before each frame makes the renderer repaint everything, although the
        // content is the same each time.
        r.invalidate();
        draw(r.begin_frame(200, 60), 1);
        bytes += r.end_frame().size();
    }
    bs.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FullRepaint);

void BM_DiffOnly(benchmark::State& bs) {
    Buffer a(Rect{0, 0, 200, 60});
    Buffer b(Rect{0, 0, 200, 60});
    draw(a, 1);
    draw(b, 2);
    std::string out;
    for (auto _ : bs) {
        // Emptying the string on each pass leaves one diff in it, so its final size is reported
        // below as it is, without averaging.
        out.clear();
        Renderer::diff(a, b, out);
        benchmark::DoNotOptimize(out.data());
    }
    bs.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DiffOnly);

}  // namespace

BENCHMARK_MAIN();
