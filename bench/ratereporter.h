// A console reporter that keeps each benchmark's items per second (the
// median when repeated) by run name, for the ratios a program prints at the
// end of its run.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace BenchModel
{
class CRateReporter final : public benchmark::ConsoleReporter
{
public:
    using Summary = std::function<void(const CRateReporter&)>;

    explicit CRateReporter(Summary summary) : m_Summary(std::move(summary)) {}

    // Objects per second of the run ("BM_Name/1000/real_time"), 0 if none ran.
    double Rate(const std::string& run) const
    {
        auto found = m_Rate.find(run);
        return found != m_Rate.end() ? found->second : 0;
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.error_occurred)
                continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median")
                continue;
            const auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end() && (aggregate || !m_Median.count(run.run_name.str())))
                m_Rate[run.run_name.str()] = rate->second.value;
            if (aggregate)
                m_Median[run.run_name.str()] = true;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        m_Summary(*this);
    }

private:
    const Summary m_Summary;
    std::map<std::string, double> m_Rate;
    std::map<std::string, bool> m_Median;
};
// The command line with five repetitions and their aggregates added in front,
// unless it names its own repetitions (later flags win); ends with a null.
inline std::vector<char*> WithRepetitions(int argc, char** argv)
{
    static char repetitions[] = "--benchmark_repetitions=5";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> arguments(argv, argv + argc);
    bool repeated = false;
    for (int index = 1; index < argc; ++index)
        repeated = repeated || std::string_view(argv[index]).starts_with("--benchmark_repetitions");
    if (!repeated)
        arguments.insert(arguments.begin() + 1, {repetitions, aggregates});
    arguments.push_back(nullptr);
    return arguments;
}
} // namespace BenchModel
