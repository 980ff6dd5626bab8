// Reading hostile and large workspaces: time per document as the reader's limits keep it (linear in
// the size; refused at once past the nesting limit).
#include <ZentarikCore/Properties.h>
#include <ZentarikCore/PropertiesXml.h>

#include <benchmark/benchmark.h>

#include <string>

namespace
{

// Builds XML documents of three shapes (many parameters, deep nesting, many sibling blocks) and
// times how long parsing them takes. The benchmarks generate only the inner part; document() wraps
// it in one root block, and read() runs the timed loop and checks the outcome. The text is built
// before the loop, so its construction is not timed.
std::string document(const std::string& inner)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<propertyfile version=\"1\">\n<property "
           "name=\"root\">\n" +
           inner + "</property>\n</propertyfile>\n";
}

void read(benchmark::State& state, const std::string& xml, bool expected)
{
    for (auto _ : state)
    {
        // A fresh tree for each pass, so nothing accumulates; its construction and destruction are
        // part of the measured time.
        Zentarik::Properties tree;
        if (Zentarik::PropertiesXml::fromString(xml, tree) != expected)
        {
            state.SkipWithError("unexpected result");
            return;
        }
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

void Parameters(benchmark::State& state)
{
    std::string inner;
    for (int i = 0; i < state.range(0); ++i)
        inner +=
            "<param name=\"p" + std::to_string(i) + "\" type=\"int\">" + std::to_string(i) + "</param>\n";
    read(state, document(inner), true);
}
BENCHMARK(Parameters)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void DeepNesting(benchmark::State& state)
{
    std::string inner;
    for (int i = 0; i < state.range(0); ++i)
        inner += "<property name=\"b\">\n";
    for (int i = 0; i < state.range(0); ++i)
        inner += "</property>\n";
    // The root block adds one level, so n blocks nest n + 1 deep, and n < kMaxNesting means a
    // total depth of at most kMaxNesting.
    read(state, document(inner), state.range(0) < Zentarik::PropertiesXml::kMaxNesting);
}
BENCHMARK(DeepNesting)->Arg(60)->Arg(50000)->Unit(benchmark::kMillisecond);

void ChildBlocks(benchmark::State& state)
{
    std::string inner;
    for (int i = 0; i < state.range(0); ++i)
        inner += "<property name=\"c\"><param name=\"p\" type=\"string\">value</param></property>\n";
    read(state, document(inner), true);
}
BENCHMARK(ChildBlocks)->Arg(200000)->Unit(benchmark::kMillisecond);

} // namespace
