/* For the host's unit tests: a client record linked to itself as the server links one (with no descriptor), and
 * a fixture that leaves no hook, command or dead or lagged client behind. */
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

#endif
