// A console reporter that keeps the time per iteration of every benchmark
// run, so a bench's main can print ratios of two runs at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints "what  a/b" when both runs were made.
    void ratio(const char* what, const std::string& a, const std::string& b) const {
        auto ia = times_.find(a);
        auto ib = times_.find(b);
        if (ia == times_.end() || ib == times_.end() || ib->second <= 0) return;
        std::printf("%-56s %6.2f\n", what, ia->second / ib->second);
    }

private:
    std::map<std::string, double> times_;
};

// Runs the registered benchmarks, then calls print(reporter) for the ratios.
template <typename Print>
int run_with_ratios(int argc, char** argv, Print print) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nratios of time per iteration (above 1: the first is slower)\n");
    print(rep);
    benchmark::Shutdown();
    return 0;
}
