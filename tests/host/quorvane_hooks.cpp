// Tests of the hook runners: which handlers run, in which order, and what each runner gives back.
#include "quorvane/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Handlers are plain functions without a context argument, so they share these variables with the
// test. Clear this before each runner, or the orders run together.
std::vector<int> ran;
int results[8]; /* what handler i returns */
int counts[8];  /* the count handler i stores */

// The index is a template argument because a plain function pointer carries no state.
template <int I> int secure_handler(Client *)
{
	ran.push_back(I);
	return results[I];
}

// The count is stored, not added, so the runner must sum after each handler. For {2, 3, 0} the sum
// is 5, while a shared counter would end at handler 0's 2.
template <int I> int config_handler(ConfigFile *, ConfigNode *, int, int *errors)
{
	ran.push_back(I);
	*errors = counts[I];
	return results[I];
}

using SecureHandler = int (*)(Client *);
using ConfigHandler = int (*)(ConfigFile *, ConfigNode *, int, int *);
constexpr SecureHandler SECURE_HANDLERS[] = {secure_handler<0>, secure_handler<1>, secure_handler<2>};
constexpr ConfigHandler CONFIG_HANDLERS[] = {config_handler<0>, config_handler<1>, config_handler<2>};

struct Case {
	const char *name;
	std::vector<int> returns; /* handler i's result; handlers are added at priority 10 - i, so run last first */
	std::vector<int> stored;  /* handler i's count, for the counting runner */
	// Counts nonzero results, negative ones included: {1, -1, 1} gives 3.
	int all_nonzero;          /* hooks_run_all's result */
	// Only 1 lets the run go on; 0, -1 and 2 each stop it and are returned. Without handlers it is
	// 1.
	int until_result;         /* hooks_run_until_refused's result */
	std::vector<int> until_ran;
	int counted_errors; /* what hooks_run_counting adds */
};

class HookRunners : public ::testing::Test
{
protected:
	void TearDown() override
	{
		qrvn::hooks_clear();
	}
};

TEST_F(HookRunners, RunAllUntilRefusedAndCounting)
{
	const Case cases[] = {
	    {"no handler", {}, {}, 0, 1, {}, 0},
	    {"one that accepts", {1}, {0}, 1, 1, {0}, 0},
	    {"all accept", {1, 1, 1}, {0, 0, 0}, 3, 1, {2, 1, 0}, 0},
	    {"the first to run refuses with 0", {1, 1, 0}, {0, 0, 4}, 2, 0, {2}, 4},
	    {"the middle one refuses with -1", {1, -1, 1}, {2, 3, 0}, 3, -1, {2, 1}, 5},
	    {"the last to run refuses with 2", {2, 1, 1}, {1, 1, 1}, 3, 2, {2, 1, 0}, 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Handlers stay registered until cleared, so the previous row's would run too.
		qrvn::hooks_clear();
		for (size_t i = 0; i < c.returns.size(); i++) {
			results[i] = c.returns[i];
			counts[i] = c.stored[i];
			// Lower numbers run first: handler 2 gets 8 and precedes handler 0 at 10.
			const int priority = 10 - int(i);
			HookAddMain(nullptr, HOOKTYPE_SECURE_CONNECT, priority, hook_function(SECURE_HANDLERS[i]),
			            nullptr, nullptr, nullptr);
			HookAddMain(nullptr, HOOKTYPE_CONFIG_TEST, priority, hook_function(CONFIG_HANDLERS[i]), nullptr,
			            nullptr, nullptr);
		}
		std::vector<int> everyone;
		for (size_t i = c.returns.size(); i-- > 0;)
			everyone.push_back(int(i));

		ran.clear();
		EXPECT_EQ(qrvn::hooks_run_all<HOOKTYPE_SECURE_CONNECT>(nullptr), c.all_nonzero);
		EXPECT_EQ(ran, everyone) << "run all";

		ran.clear();
		EXPECT_EQ(qrvn::hooks_run_until_refused<HOOKTYPE_SECURE_CONNECT>(nullptr), c.until_result);
		EXPECT_EQ(ran, c.until_ran) << "until refused";

		ran.clear();
		// Starting at 100 shows that the runner adds to the caller's count instead of overwriting
		// it.
		int errors = 100;
		EXPECT_EQ(
		    qrvn::hooks_run_counting<HOOKTYPE_CONFIG_TEST>(errors, nullptr, nullptr, CONFIG_LISTEN_OPTIONS),
		    c.all_nonzero);
		EXPECT_EQ(errors, 100 + c.counted_errors);
		EXPECT_EQ(ran, everyone) << "counting";
	}
}

} // namespace
