// Tests of where the server finds its files: the module directory beside its binary, a configuration's file names.
#include "quorvane/server.h"

#include "install_dirs.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{

// Checks how paths are worked out from a configuration's name or from the binary's own place. The
// lookups beside the binary are given a path in a temporary tree whose bin/ exists but holds no
// binary, since the path alone matters. Each is tried with the installed target present, which
// must win, and with it absent, which must give the fallback of the build or source tree. The
// remaining tests check the constants and the fallback directories that these results rest on.
TEST(Paths, FileNamesAreTakenRelativeToTheirConfiguration)
{
	struct Case {
		const char *name;
		std::string config_file;
		std::string file_name;
		std::string expected;
	};
	// The directory part of the configuration's name is put before a relative file name. For
	// "/quorvane.conf" that part is the root, and the result is "/motd.txt" with a single slash.
	// Dropping ".." from the text could name another file where a directory is a symbolic link.
	const Case cases[] = {
	    {"beside an absolute configuration", "/etc/quorvane/quorvane.conf", "tls/server.crt",
	     "/etc/quorvane/tls/server.crt"},
	    {"beside a relative configuration", "examples/quorvane.conf", "tls/server.key", "examples/tls/server.key"},
	    {"configuration in the start directory", "quorvane.conf", "motd.txt", "motd.txt"},
	    {"configuration in the root directory", "/quorvane.conf", "motd.txt", "/motd.txt"},
	    {"absolute name unchanged", "/etc/quorvane/quorvane.conf", "/srv/tls/a.crt", "/srv/tls/a.crt"},
	    {"empty name stays empty", "/etc/quorvane/quorvane.conf", "", ""},
	    {"the built-in configuration has no directory", "", "tls/server.crt", "tls/server.crt"},
	    {"dot dot kept for the system to resolve", "/etc/quorvane/quorvane.conf", "../ssl/a.pem",
	     "/etc/quorvane/../ssl/a.pem"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::resolve_beside(c.config_file, c.file_name), c.expected);
	}
}

/* A temporary tree with a bin/ directory, removed at the end. */
struct Tree {
	std::filesystem::path root;
	Tree()
	{
		// mkdtemp writes the chosen name over the X's, so this must be an array and not a pointer
		// to a literal.
		char tmpl[] = "/tmp/quorvane-paths-XXXXXX";
		root = mkdtemp(tmpl);
		std::filesystem::create_directories(root / "bin");
	}
	// Runs at the end of each round of a loop, so a directory made for the installed case cannot
	// be found by the build tree case.
	~Tree()
	{
		std::filesystem::remove_all(root);
	}
};

TEST(Paths, ModulesAreFoundBesideTheBinary)
{
	struct Case {
		const char *name;
		bool installed_dir; /* the installed layout's module directory exists */
		std::string expected_from_bin;
	};
	const Case cases[] = {
	    {"installed layout", true, qrvn::MODULE_DIR_FROM_BINARY},
	    {"build tree", false, qrvn::MODULE_DIR_IN_BUILD},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Tree tree;
		const std::string bin = (tree.root / "bin").string();
		// The way starts with "../", which can be followed because Tree has already made bin/.
		if (c.installed_dir)
			std::filesystem::create_directories(bin + "/" + qrvn::MODULE_DIR_FROM_BINARY);
		// The module directory is expected as plain joined text with its ".." still in it, unlike
		// the docs and script paths, which come back normalized.
		EXPECT_EQ(qrvn::module_dir_beside(bin + "/quorvane"), bin + "/" + c.expected_from_bin);
	}
}

TEST(Paths, DocsAreFoundBesideTheBinary)
{
	struct Case {
		const char *name;
		bool installed_dir; /* the installed layout's docs directory exists */
		bool from_bin;      /* the result is that directory, else the source tree's */
	};
	const Case cases[] = {
	    {"installed layout, any prefix", true, true},
	    {"build tree", false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Tree tree;
		const std::string bin = (tree.root / "bin").string();
		const std::string installed = bin + "/" + QUORVANE_DOC_DIR_FROM_BINARY;
		if (c.installed_dir)
			std::filesystem::create_directories(installed);
		// Normalizing removes the step out of bin/: "/tmp/t/bin/../share" would become
		// "/tmp/t/share".
		const std::string normal = std::filesystem::path(installed).lexically_normal().string();
		EXPECT_EQ(qrvn::doc_dir_beside(bin + "/quorvane"), c.from_bin ? normal : QUORVANE_SOURCE_DOC_DIR);
	}
	// The build tree case compares only the name of the fallback, so this makes sure that the
	// directory is there and holds the docs.
	EXPECT_TRUE(std::filesystem::exists(std::string(QUORVANE_SOURCE_DOC_DIR) + "/configuration.md"));
}

TEST(Paths, TheCertificateScriptIsFoundBesideTheBinary)
{
	struct Case {
		const char *name;
		bool installed_script; /* the installed layout's make-cert.sh exists */
		bool from_bin;         /* the result is that one, else the source tree's */
	};
	const Case cases[] = {
	    {"installed layout", true, true},
	    {"build tree", false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Tree tree;
		const std::string bin = (tree.root / "bin").string();
		const std::string data = bin + "/" + QUORVANE_DATA_DIR_FROM_BINARY;
		if (c.installed_script) {
			// The directory comes first because an ofstream does not create one.
			std::filesystem::create_directories(data);
			// The stream is a temporary and closes at the end of this statement, so the script is
			// on disk before the lookup.
			std::ofstream(data + "/make-cert.sh") << "#!/bin/sh\n";
		}
		const std::string installed = std::filesystem::path(data + "/make-cert.sh").lexically_normal().string();
		EXPECT_EQ(qrvn::cert_script_beside(bin + "/quorvane"),
		          c.from_bin ? installed : std::string(QUORVANE_SOURCE_SCRIPT_DIR) + "/make-cert.sh");
	}
	// The fallback script must exist too, as the comparison above looks at its path alone.
	EXPECT_TRUE(std::filesystem::exists(std::string(QUORVANE_SOURCE_SCRIPT_DIR) + "/make-cert.sh"));
}

TEST(Paths, TheInstalledModuleDirectoryIsBelowThePrefix)
{
	/* bin/ and the module directory share the prefix, so the way from one to the other starts by leaving bin/. */
	const std::string from_bin = qrvn::MODULE_DIR_FROM_BINARY;
	// Searching backwards from position 0 can match only at the start, so 0 means that the way
	// begins with "../".
	EXPECT_EQ(from_bin.rfind("../", 0), 0u) << from_bin;
	// A second step up, as in "../../lib", would contain "/../" and lead out of the prefix.
	EXPECT_EQ(from_bin.find("/../"), std::string::npos) << from_bin;
	EXPECT_NE(from_bin.find("quorvane/modules"), std::string::npos) << from_bin;
}

TEST(Paths, OwnBinaryIsThisTestProgram)
{
	const std::string self = qrvn::own_binary();
	ASSERT_FALSE(self.empty());
	// Only the file name is compared, as the build directory differs between machines; renaming
	// the test program means changing it here.
	EXPECT_EQ(std::filesystem::path(self).filename(), "quorvane_tests");
}

} // namespace
