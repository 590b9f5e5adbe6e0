// Where the server finds its files: its module directory beside its own binary, and a configuration's file names.
#include "quorvane/server.h"

#include "install_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace qrvn
{

/* Set by the build from the install layout, so it stays out of every other file that includes server.h. */
const char *const MODULE_DIR_FROM_BINARY = QRVN_MODULE_DIR_FROM_BINARY;

static std::string parent_of(const std::string &path)
{
	size_t cut = path.rfind('/');
	if (cut == std::string::npos)
		return ".";
	return cut == 0 ? "/" : path.substr(0, cut);
}

static bool is_directory(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string module_dir_beside(const std::string &binary)
{
	const std::string bin_dir = parent_of(binary);
	const std::string installed = bin_dir + "/" + MODULE_DIR_FROM_BINARY;
	if (is_directory(installed))
		return installed;
	return bin_dir + "/" + MODULE_DIR_IN_BUILD;
}

std::string doc_dir_beside(const std::string &binary)
{
	const std::string installed = parent_of(binary) + "/" + QUORVANE_DOC_DIR_FROM_BINARY;
	if (is_directory(installed))
		return std::filesystem::path(installed).lexically_normal().string();
	return QUORVANE_SOURCE_DOC_DIR;
}

std::string cert_script_beside(const std::string &binary)
{
	const std::string installed = parent_of(binary) + "/" + QUORVANE_DATA_DIR_FROM_BINARY + "/make-cert.sh";
	struct stat st;
	if (stat(installed.c_str(), &st) == 0 && S_ISREG(st.st_mode))
		return std::filesystem::path(installed).lexically_normal().string();
	return QUORVANE_SOURCE_SCRIPT_DIR "/make-cert.sh";
}

std::string own_binary()
{
	char buf[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
	if (n <= 0)
		return "";
	return std::string(buf, size_t(n));
}

std::string resolve_beside(const std::string &config_file, const std::string &name)
{
	if (name.empty() || name[0] == '/' || config_file.empty())
		return name;
	const std::string dir = parent_of(config_file);
	if (dir == ".")
		return name;
	return dir == "/" ? dir + name : dir + "/" + name;
}

} // namespace qrvn
