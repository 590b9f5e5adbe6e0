/* For the host's unit tests: a client record linked to itself as the server links one (with no descriptor), and
 * fixtures that leave no hook, command or dead or lagged client behind. */
#ifndef TESTS_HOST_HOST_CLIENT_H
#define TESTS_HOST_HOST_CLIENT_H

#include "quorvane/server.h"

#include <gtest/gtest.h>

struct TestClient : qrvn::ClientRec {
	TestClient()
	{
		client.local = &local;
		client.host = static_cast<qrvn::ClientRec *>(this);
	}
	TestClient(const TestClient &) = delete;
	TestClient &operator=(const TestClient &) = delete;
};

class HostTest : public ::testing::Test
{
protected:
	void TearDown() override
	{
		qrvn::hooks_clear();
		qrvn::commands_clear();
		qrvn::g.dead.clear();
		qrvn::g.lagged.clear();
	}
};

/* The same with a loop of its own, each loop_run of which is one pass; the clients a test leaves are shut down
 * after it. */
class OnePassTest : public HostTest
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(qrvn::loop_init());
		qrvn::loop_before_sleep(qrvn::loop_stop);
	}
	void TearDown() override
	{
		qrvn::clients_shutdown("test over");
		qrvn::loop_close();
		HostTest::TearDown();
	}
};

#endif
