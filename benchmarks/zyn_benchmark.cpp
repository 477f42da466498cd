// Wall time, peak memory and term-product rate of the kernel against the
// straightforward method on fixed workloads. Without arguments it runs every
// (workload, method, threads) case in a process of its own, so that each peak
// resident size belongs to that case alone, and prints one table.
//
// Term products (n_a * n_b summed over every multiplication) are counted by a
// separate replay of the workload through the kernel's multiplication seam
// with a counting wrapper, outside the timed run. cpu/wall is the processor
// time of the timed runs over their wall time: below the thread count when
// other load on the machine took cores away.
//
// `--previous BENCHMARK` names the previous release's build of this program:
// each fast case then also runs there, in turns with this build's, so that
// the two are compared under the same load.
#include <omp.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "c_backend.h"
#include "field_evaluation.h"
#include "flat_batch.h"
#include "flat_batches.h"
#include "kernel_internal.h"
#include "owned_series.h"
#include "reference_method.h"
#include "series_terms.h"

namespace {

using zyn::detail::OwnedSeries;
using zyn::test::InputBatch;
using zyn::test::Terms;

// ------------------------------------------------------------ inputs

// Distinct random exponent vectors in canonical order, random coefficients.
OwnedSeries random_series(std::mt19937_64& rng, int dimension, size_t n_terms, int max_exponent) {
    std::uniform_int_distribution<int32_t> exponent(0, max_exponent);
    std::uniform_real_distribution<double> part(-1.0, 1.0);
    std::set<std::vector<int32_t>> vectors;
    while (vectors.size() < n_terms) {
        std::vector<int32_t> v(static_cast<size_t>(dimension));
        for (int32_t& e : v) e = exponent(rng);
        vectors.insert(v);
    }
    Terms terms;
    for (const std::vector<int32_t>& v : vectors) {  // lexicographic = canonical for 0..255
        // Imaginary part first: the order the recorded figures' operands were drawn in.
        const double imag = part(rng);
        terms.push_back({v, complex_t(part(rng), imag)});
    }
    return zyn::test::make_series(dimension, terms);
}

// constant + x_variable (variable < 0: the constant alone, empty when zero).
Terms coordinate(double constant, int dimension, int variable) {
    Terms terms = zyn::test::constant(constant, dimension);
    if (variable >= 0) {
        std::vector<int32_t> e = zyn::test::zero_exponents(dimension);
        e[static_cast<size_t>(variable)] = 1;
        terms.push_back({e, complex_t(1.0, 0.0)});
    }
    return terms;
}

constexpr double pi = 3.14159265358979323846;

// Current elements on the unit circle in the z = 0 plane, constant
// coordinates and tangential dl; field points off the circle whose first
// `dimension` coordinates each carry a variable of their own.
InputBatch circle_batch(int n_sources, int n_field_points, int dimension) {
    InputBatch batch(n_sources, n_sources, n_field_points, dimension);
    const double segment = 2.0 * pi / n_sources;
    for (int j = 0; j < n_sources; ++j) {
        const double angle = j * segment;
        batch.series(coordinate(std::cos(angle), dimension, -1));
        batch.series(coordinate(std::sin(angle), dimension, -1));
        batch.series(coordinate(0.0, dimension, -1));
    }
    for (int j = 0; j < n_sources; ++j) {
        const double angle = j * segment;
        batch.series(coordinate(-std::sin(angle) * segment, dimension, -1));
        batch.series(coordinate(std::cos(angle) * segment, dimension, -1));
        batch.series(coordinate(0.0, dimension, -1));
    }
    for (int i = 0; i < n_field_points; ++i) {
        const double angle = 0.3 + 2.0 * pi * i / n_field_points;
        const double position[3] = {0.4 * std::cos(angle), 0.4 * std::sin(angle), 0.25};
        for (int c = 0; c < 3; ++c) batch.series(coordinate(position[c], dimension, c < dimension ? c : -1));
    }
    return batch;
}

// ------------------------------------------------------------ workloads

enum class Method { fast, reference };

std::atomic<uint64_t> counted_products{0};

ZynDataC counting_multiply(const ZynDataC* a, const ZynDataC* b) {
    if (a != nullptr && b != nullptr) {
        counted_products.fetch_add(static_cast<uint64_t>(a->n_terms) * b->n_terms, std::memory_order_relaxed);
    }
    return zyn_multiply(a, b);
}

struct Workload {
    const char* name;
    const char* description;
    std::function<void(Method)> run;     // the timed work
    std::function<uint64_t()> products;  // replay through the counting seam
};

void field_with(const InputBatch& batch, Method method) {
    zyn::test::evaluate(batch, method == Method::fast ? biot_savart_c : zyn::reference::biot_savart);
}

uint64_t field_products(const InputBatch& batch) {
    const zyn::detail::FieldInput input = zyn::test::unpack(batch);
    counted_products = 0;
    zyn::detail::evaluate_field(input, counting_multiply);
    return counted_products;
}

Workload field_workload(const char* name, const char* description, int n_sources, int n_points,
                        int dimension) {
    auto batch = std::make_shared<InputBatch>(circle_batch(n_sources, n_points, dimension));
    return {name, description, [batch](Method m) { field_with(*batch, m); },
            [batch] { return field_products(*batch); }};
}

Workload multiply_workload() {
    auto operands = std::make_shared<std::vector<OwnedSeries>>();
    std::mt19937_64 rng(20240601);
    operands->push_back(random_series(rng, 3, 2000, 40));
    operands->push_back(random_series(rng, 3, 2000, 40));
    return {"mul-3d", "2,000 x 2,000 terms, 3 variables, exponents 0..40",
            [operands](Method m) {
                auto multiply = m == Method::fast ? zyn_multiply : zyn::reference::multiply;
                OwnedSeries product(multiply((*operands)[0].get(), (*operands)[1].get()));
            },
            [operands] { return uint64_t{(*operands)[0]->n_terms * (*operands)[1]->n_terms}; }};
}

Workload inverse_sqrt_workload() {
    // r . r for r = (1.3 + x0, -0.7 + x1, 0.4 + x2)
    auto r_squared = std::make_shared<OwnedSeries>(create_zyn_data(3, 0));
    const double constants[3] = {1.3, -0.7, 0.4};
    for (int c = 0; c < 3; ++c) {
        const OwnedSeries rc = zyn::test::make_series(3, coordinate(constants[c], 3, c));
        const OwnedSeries square(zyn_multiply(rc.get(), rc.get()));
        *r_squared = OwnedSeries(zyn_add(r_squared->get(), square.get()));
    }
    return {"isqrt-3d", "(r.r)^-1/2, r = (1.3 + x0, -0.7 + x1, 0.4 + x2)",
            [r_squared](Method m) {
                OwnedSeries root(m == Method::fast ? zyn_power(r_squared->get(), -0.5)
                                                   : zyn::reference::power(r_squared->get(), -0.5));
            },
            [r_squared] {
                counted_products = 0;
                OwnedSeries root(zyn::detail::power_with(r_squared->get(), -0.5, counting_multiply));
                return uint64_t{counted_products};
            }};
}

std::vector<Workload> all_workloads() {
    return {multiply_workload(), inverse_sqrt_workload(),
            field_workload("bs-2d", "16 sources on a circle, 8 field points, 2 variables", 16, 8, 2),
            field_workload("bs-3d", "4 sources, 2 field points, 3 variables", 4, 2, 3),
            field_workload("bs-1", "64 sources, 1 field point, 2 variables", 64, 1, 2)};
}

const Workload& find_workload(const std::vector<Workload>& workloads, const std::string& name) {
    for (const Workload& w : workloads) {
        if (name == w.name) return w;
    }
    throw std::invalid_argument("unknown workload " + name);
}

// ------------------------------------------------------------ one case

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct Timing {
    double seconds;      // median wall time of one run
    double utilization;  // processor time over wall time, all runs together
};

// Short runs are repeated and the median taken, to damp noise from other
// load; `repeat` false runs once.
Timing timed(const std::function<void()>& work, bool repeat) {
    std::vector<double> times;
    double total = 0.0;
    const double cpu_start = process_cpu_seconds();
    do {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(seconds_since(start));
        total += times.back();
    } while (repeat && total < 1.0 && times.size() < 7);
    const double cpu = process_cpu_seconds() - cpu_start;
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], cpu / total};
}

long peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Prints "seconds peak_kib products utilization" for one case.
int run_case(const std::string& name, const std::string& method_name, int threads, bool count) {
    const std::vector<Workload> workloads = all_workloads();
    const Workload& workload = find_workload(workloads, name);
    const Method method = method_name == "reference" ? Method::reference : Method::fast;
    omp_set_num_threads(threads);
    const Timing timing = timed([&] { workload.run(method); }, method == Method::fast);
    const long peak = peak_resident_kib();
    const uint64_t products = count ? workload.products() : 0;
    std::printf("%.6f %ld %llu %.3f\n", timing.seconds, peak, static_cast<unsigned long long>(products),
                timing.utilization);
    return 0;
}

// ------------------------------------------------------------ the table

struct CaseResult {
    double seconds = 0.0;
    long peak_kib = 0;
    uint64_t products = 0;
    double utilization = 0.0;
};

CaseResult spawn_case(const std::string& self, const std::string& workload, const char* method, int threads,
                      bool count) {
    const std::string command =
        self + " --case " + workload + " " + method + " " + std::to_string(threads) + (count ? " count" : "");
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    CaseResult result;
    unsigned long long products = 0;
    const int fields = std::fscanf(pipe, "%lf %ld %llu %lf", &result.seconds, &result.peak_kib, &products,
                                   &result.utilization);
    if (pclose(pipe) != 0 || fields != 4) throw std::runtime_error("failed: " + command);
    result.products = products;
    return result;
}

// The median of a case's runs by wall time (utilization and peak from that
// run).
CaseResult median_run(std::vector<CaseResult> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const CaseResult& x, const CaseResult& y) { return x.seconds < y.seconds; });
    return runs[runs.size() / 2];
}

// A fast case of this build and, when `previous` names the previous
// release's benchmark, the same case of that build, run in turns so that
// both see the same load on the machine.
struct FastAndPrevious {
    CaseResult fast, previous;
};

FastAndPrevious fast_beside_previous(const std::string& self, const std::string& previous,
                                     const char* workload, int threads, int rounds, bool count) {
    std::vector<CaseResult> fast_runs, previous_runs;
    for (int round = 0; round < rounds; ++round) {
        fast_runs.push_back(spawn_case(self, workload, "fast", threads, count && round == 0));
        if (!previous.empty())
            previous_runs.push_back(spawn_case(previous, workload, "fast", threads, false));
    }
    FastAndPrevious result;
    result.fast = median_run(fast_runs);
    result.fast.products = fast_runs.front().products;
    if (!previous.empty()) result.previous = median_run(previous_runs);
    return result;
}

void print_row(const char* workload, const char* method, int threads, const CaseResult& r, uint64_t products,
               double reference_seconds, double previous_seconds, const char* note) {
    const double rate = products / r.seconds;
    char ratio[32] = "", utilization[32] = "", previous[32] = "", against_previous[32] = "";
    if (reference_seconds > 0.0) std::snprintf(ratio, sizeof ratio, "%.1fx", reference_seconds / r.seconds);
    if (r.utilization > 0.0) std::snprintf(utilization, sizeof utilization, "%.2f", r.utilization);
    if (previous_seconds > 0.0) {
        std::snprintf(previous, sizeof previous, "%.3f", previous_seconds);
        std::snprintf(against_previous, sizeof against_previous, "%.2fx", previous_seconds / r.seconds);
    }
    std::printf("%-9s %-10s %7d %10.3f %8s %11.1f %14.3g %9.2f %9s %12s %11s  %s\n", workload, method,
                threads, r.seconds, utilization, r.peak_kib / 1024.0, rate, 1e9 * r.seconds / products, ratio,
                previous, against_previous, note);
    std::fflush(stdout);
}

// bs-3d's straightforward run takes minutes and about 13 GB; unless asked
// for, its figures measured once on the development machine (2 cores, 2
// threads, `--case bs-3d reference 2`) are quoted.
constexpr double quoted_bs3d_reference_seconds = 321.4;
constexpr long quoted_bs3d_reference_peak_kib = 13370888;

struct TableOptions {
    std::vector<int> thread_counts = {1, 2};
    bool bs3d_reference = false;
    std::string previous;  // the previous release's benchmark, or empty
    int rounds = 3;        // runs of each fast case, in turns with the previous release's
};

int run_table(const std::string& self, const TableOptions& options) {
    std::printf("%-9s %-10s %7s %10s %8s %11s %14s %9s %9s %12s %11s\n", "workload", "method", "threads",
                "wall [s]", "cpu/wall", "peak [MiB]", "products/s", "ns/prod", "speedup", "previous [s]",
                "vs previous");
    for (const Workload& workload : all_workloads()) {
        const bool is_bs3d = std::strcmp(workload.name, "bs-3d") == 0;
        const bool quote_reference = is_bs3d && !options.bs3d_reference;
        uint64_t products = 0;
        std::vector<double> reference_seconds;
        for (const int threads : options.thread_counts) {
            if (quote_reference) {
                reference_seconds.push_back(quoted_bs3d_reference_seconds);
                continue;
            }
            const CaseResult r = spawn_case(self, workload.name, "reference", threads, products == 0);
            if (products == 0) products = r.products;
            reference_seconds.push_back(r.seconds);
            print_row(workload.name, "reference", threads, r, products, 0.0, 0.0, "");
        }
        for (size_t t = 0; t < options.thread_counts.size(); ++t) {
            const FastAndPrevious r =
                fast_beside_previous(self, options.previous, workload.name, options.thread_counts[t],
                                     options.rounds, products == 0);
            if (products == 0) products = r.fast.products;
            print_row(workload.name, "fast", options.thread_counts[t], r.fast, products, reference_seconds[t],
                      r.previous.seconds, quote_reference ? "speedup against the quoted reference" : "");
        }
        if (quote_reference) {
            const CaseResult quoted{quoted_bs3d_reference_seconds, quoted_bs3d_reference_peak_kib, 0, 0.0};
            print_row(workload.name, "reference", 2, quoted, products, 0.0, 0.0,
                      "quoted, not run (--with-bs3d-reference runs it)");
        }
    }
    if (!options.previous.empty()) {
        std::printf(
            "previous: the previous release's fast kernel, each case run %d times in turns with this "
            "build's\n"
            "(medians); vs previous: its time over this build's.\n",
            options.rounds);
    }
    return 0;
}

std::string own_path() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("cannot find own executable");
    return std::string(path, static_cast<size_t>(n));
}

std::vector<int> parse_threads(const std::string& list) {
    std::vector<int> counts;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        counts.push_back(std::stoi(list.substr(start, comma - start)));
        start = comma + 1;
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() >= 4 && args[0] == "--case") {
            return run_case(args[1], args[2], std::stoi(args[3]), args.size() > 4 && args[4] == "count");
        }
        TableOptions options;
        for (size_t k = 0; k < args.size(); ++k) {
            if (args[k] == "--with-bs3d-reference") {
                options.bs3d_reference = true;
            } else if (args[k] == "--threads" && k + 1 < args.size()) {
                options.thread_counts = parse_threads(args[++k]);
            } else if (args[k] == "--previous" && k + 1 < args.size()) {
                options.previous = args[++k];
            } else if (args[k] == "--rounds" && k + 1 < args.size()) {
                options.rounds = std::max(1, std::stoi(args[++k]));
            } else {
                std::fprintf(stderr,
                             "usage: %s [--threads 1,2] [--with-bs3d-reference] [--previous BENCHMARK] "
                             "[--rounds 3]\n",
                             argv[0]);
                return 2;
            }
        }
        return run_table(own_path(), options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zyn_benchmark: %s\n", e.what());
        return 1;
    }
}
