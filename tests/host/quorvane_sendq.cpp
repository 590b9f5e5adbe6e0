// The send queue: appends copy, blocks chain, deletes from the front keep the order of the bytes.
#include "quorvane/server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace
{

std::string drain(DBuf &q, size_t step)
{
	std::string out;
	while (q.length) {
		const char *data;
		size_t n = qrvn::dbuf_peek(&q, &data);
		EXPECT_GT(n, 0u);
		size_t take = std::min(n, step);
		out.append(data, take);
		qrvn::dbuf_delete(&q, take);
	}
	EXPECT_EQ(q.head, nullptr);
	EXPECT_EQ(q.tail, nullptr);
	return out;
}

std::string pattern(size_t n, char seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = char(seed + i % 53);
	return s;
}

/* The unsent bytes of the first max blocks, as one sendmsg would write them. */
std::string gathered(const DBuf &q, size_t max)
{
	struct iovec iov[16];
	size_t n = qrvn::dbuf_gather(&q, iov, std::min(max, std::size(iov)));
	std::string out;
	for (size_t i = 0; i < n; i++)
		out.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
	return out;
}

struct QueueCase {
	const char *name;
	std::vector<size_t> appends; /* sizes of the appended runs */
	size_t step;                 /* bytes written per send */
};

TEST(SendQueue, KeepsEveryByteInOrder)
{
	const size_t B = qrvn::DBUF_BLOCK_SIZE;
	const QueueCase cases[] = {
	    {"one small line", {14}, 1000},
	    {"many lines within a block", {100, 200, 300}, 7},
	    {"exactly one block", {B}, B},
	    {"one byte past a block", {B + 1}, 5000},
	    {"appends straddling blocks", {B - 1, 2, B, 3}, 1},
	    {"large append over many blocks", {5 * B + 17}, 4096},
	    {"partial writes smaller than a block", {3 * B}, 1000},
	};
	for (const QueueCase &c : cases) {
		SCOPED_TRACE(c.name);
		DBuf q{};
		std::string expected;
		char seed = 'A';
		for (size_t n : c.appends) {
			std::string run = pattern(n, seed++);
			dbuf_put(&q, run.data(), run.size());
			expected += run;
		}
		EXPECT_EQ(q.length, expected.size());
		EXPECT_EQ(gathered(q, SIZE_MAX), expected);
		EXPECT_EQ(drain(q, c.step), expected);
		EXPECT_EQ(q.length, 0u);
	}
}

TEST(SendQueue, PutCopiesTheBytes)
{
	DBuf q{};
	std::string line = "PRIVMSG #a :hi\r\n";
	dbuf_put(&q, line.data(), line.size());
	line.assign(line.size(), 'x');
	EXPECT_EQ(drain(q, 100), "PRIVMSG #a :hi\r\n");
}

TEST(SendQueue, AppendAfterPartialWriteGoesBehind)
{
	DBuf q{};
	dbuf_put(&q, "abcdef", 6);
	qrvn::dbuf_delete(&q, 4);
	dbuf_put(&q, "gh", 2);
	EXPECT_EQ(q.length, 4u);
	EXPECT_EQ(drain(q, 3), "efgh");
}

TEST(SendQueue, GatherStopsAtTheIovecCountAndStartsAtTheUnsentByte)
{
	const size_t B = qrvn::DBUF_BLOCK_SIZE;
	DBuf q{};
	std::string all = pattern(3 * B, 'a');
	dbuf_put(&q, all.data(), all.size());
	qrvn::dbuf_delete(&q, 10);
	EXPECT_EQ(gathered(q, 2), all.substr(10, 2 * B - 10));
	EXPECT_EQ(gathered(q, 3), all.substr(10));
	qrvn::dbuf_clear(&q);
}

TEST(SendQueue, ClearReleasesEverything)
{
	DBuf q{};
	std::string big = pattern(3 * qrvn::DBUF_BLOCK_SIZE, 'a');
	dbuf_put(&q, big.data(), big.size());
	qrvn::dbuf_clear(&q);
	EXPECT_EQ(q.length, 0u);
	EXPECT_EQ(q.head, nullptr);
	EXPECT_EQ(q.tail, nullptr);
	dbuf_put(&q, "z", 1);
	EXPECT_EQ(drain(q, 1), "z");
}

TEST(SendQueue, DeletingMoreThanQueuedEmptiesIt)
{
	DBuf q{};
	dbuf_put(&q, "abc", 3);
	qrvn::dbuf_delete(&q, 10);
	EXPECT_EQ(q.length, 0u);
	EXPECT_EQ(q.head, nullptr);
}

} // namespace
