// A measurement beside its baseline in one run: the ratio of the two, which a speed goal is stated in.
#ifndef BENCH_PAIRED_H
#define BENCH_PAIRED_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace bench
{

// Calls timed as one block: long enough that reading the clock costs nothing beside them.
constexpr int64_t PAIRED_BLOCK = 256;

/* Times blocks of subject() and of baseline() in turn, so that both see the same machine load, and reports
 * per call "subject_ns", "baseline_ns", their "ratio" and the "target" ratio the subject is to stay within.
 * prepare() runs before each block of the subject, outside the timing, for work a call must not pay for. */
template <class Prepare, class Subject, class Baseline>
void paired(benchmark::State &state, double target, Prepare prepare, Subject subject, Baseline baseline)
{
	using Clock = std::chrono::steady_clock;
	Clock::duration subject_time{}, baseline_time{};
	int64_t blocks = 0;
	for (auto _ : state) {
		state.PauseTiming();
		prepare();
		state.ResumeTiming();
		const auto start = Clock::now();
		for (int64_t i = 0; i < PAIRED_BLOCK; i++)
			subject(i);
		const auto middle = Clock::now();
		for (int64_t i = 0; i < PAIRED_BLOCK; i++)
			baseline(i);
		const auto end = Clock::now();
		subject_time += middle - start;
		baseline_time += end - middle;
		blocks++;
	}
	const auto per_call = [&](Clock::duration d) {
		return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(blocks * PAIRED_BLOCK);
	};
	state.counters["subject_ns"] = per_call(subject_time);
	state.counters["baseline_ns"] = per_call(baseline_time);
	state.counters["ratio"] = per_call(subject_time) / per_call(baseline_time);
	state.counters["target"] = target;
}

} // namespace bench

#endif
