// Throughput of the catalogue decoder, next to Boost.JSON's DOM parse of the same text.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <string>

#include "api/record.hpp"

namespace {

// Both benchmarks build the same JSON text before their timing loop starts, so generating it is
// not measured. One loop decodes it into typed records, the other parses it into a general
// Boost.JSON value. The text length is then reported as bytes processed, so the two come out as
// comparable throughput figures. Each runs with 8 records and with 10000.
std::string catalogue_text(int records) {
    std::string out = "[";
    for (int i = 0; i < records; ++i) {
        if (i > 0) out += ",\n";
        // The keys must match the decoder's field table byte for byte, product_grpoup included, or
        // the required fields would count as missing. The member "extra" is not in that table, so
        // its nested array and number exercise the path that skips unknown values.
        out += R"({"application_code":"V580W","filename":"velmora580-workstation-)" + std::to_string(i) +
               R"(.exe","product_grpoup":"Workstation","description":"Velmora 580 Workstation installer",)"
               R"("date":"2024-05-01","size":1073741824,"version":"3.0.28",)"
               R"("uri_azure_us1":"https://us1.blob.example/v580/w.exe","uri_azure_us2":null,"uri_azure_us3":null,)"
               R"("uri_azure_eu1":"https://eu1.blob.example/v580/w.exe","uri_azure_eu2":null,"uri_azure_eu3":null,)"
               R"("uri_tv1":"https://tv.example/v580/w.exe","uri_tv2":null,"uri_tv3":null,)"
               R"("hash_sha512":")" +
               std::string(128, 'a') + R"(","hash_sha256":")" + std::string(64, 'b') +
               R"(","extra":{"notes":["x","y"],"n":1.5}})";
    }
    return out + "]";
}

void BM_DecodeCatalogue(benchmark::State& state) {
    const std::string text = catalogue_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto result = velmora::decode_catalogue(text);
        if (!result) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeCatalogue)->Arg(8)->Arg(10000);

void BM_BoostJsonDomParse(benchmark::State& state) {
    const std::string text = catalogue_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto value = boost::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BoostJsonDomParse)->Arg(8)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
