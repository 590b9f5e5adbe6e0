// Benchmarks of the event loop's timers: one pass of many due timers that each add another for a later pass.
#include "quorvane/server.h"

#include <benchmark/benchmark.h>

namespace
{

int64_t base_ms;

void leaf(void *)
{
}

/* Adds a timer due before the waiting ones of this pass: it runs in the next. */
void adds_an_earlier_one(void *)
{
	qrvn::loop_timer_add(base_ms + 1, leaf, nullptr);
}

/* Adds a timer for now, as a relay's resume does. */
void adds_one_for_now(void *)
{
	qrvn::loop_timer_add(qrvn::now_ms(), leaf, nullptr);
}

/* range(0) timers that each add one, then as many more due in the same pass: the time of that pass. */
void due_pass(benchmark::State &state, qrvn::TimerFunc adder)
{
	const int n = int(state.range(0));
	for (auto _ : state) {
		state.PauseTiming();
		qrvn::loop_init();
		base_ms = qrvn::now_ms() - 100;
		for (int i = 0; i < n; i++)
			qrvn::loop_timer_add(base_ms, adder, nullptr);
		for (int i = 0; i < n; i++)
			qrvn::loop_timer_add(base_ms + 2, leaf, nullptr);
		qrvn::loop_before_sleep(qrvn::loop_stop);
		state.ResumeTiming();
		qrvn::loop_run();
		state.PauseTiming();
		qrvn::loop_close();
		state.ResumeTiming();
	}
	state.SetComplexityN(2 * n);
}

void BM_DueTimersAddingEarlierOnes(benchmark::State &state)
{
	due_pass(state, adds_an_earlier_one);
}

void BM_DueTimersAddingOnesForNow(benchmark::State &state)
{
	due_pass(state, adds_one_for_now);
}

} // namespace

/* The fitted order of each (printed as its BigO line) is to be N lg N, the map's, not N^2. */
BENCHMARK(BM_DueTimersAddingEarlierOnes)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
BENCHMARK(BM_DueTimersAddingOnesForNow)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
