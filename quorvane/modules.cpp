// Modules: loading with dlopen and its checks, the entry points, hooks by priority, data slots and commands.
#include "quorvane/server.h"

#include "build_stamp.h"
#include "quorvane/util/config_text.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

// Brings shared objects into the server and takes them out again, keeping track of what each one
// registers. module_load opens, checks and lists an object; module_init then runs its Mod_Init and
// module_load_done its Mod_Load. Hooks, data slots and commands each record the Module that added
// them as owner, with null for the server's own hooks, and module_unload uses that to drop them
// before it closes the object. The lists and the command table are globals without locks.
Hook *Hooks[MAXHOOKTYPES];

namespace qrvn
{

namespace
{
std::vector<Module *> loaded_modules;
ModDataRegistration *registrations; /* every data slot, linked by next */
// One flag per index into a client's data_slots. An index freed by remove_slots_of is handed out
// again by ModDataAdd.
bool client_slot_used[MODDATA_MAX_CLIENT];
// Keys are upper case. A std::map leaves its nodes in place, so the entry pointers given out by
// command_find and CommandAdd hold until that entry is erased.
std::map<std::string, CommandEntry> command_table;

// Folds ASCII letters only, whatever the locale: "join" becomes "JOIN" and bytes above 127 stay as
// they are.
std::string upper(std::string_view s)
{
	std::string out(s);
	for (char &ch : out)
		if (ch >= 'a' && ch <= 'z')
			ch = char(ch - 'a' + 'A');
	return out;
}

template <class T> T symbol(void *dl, const char *name)
{
	return reinterpret_cast<T>(dlsym(dl, name));
}

// Walks by the address of each link, so removing the head of a list needs no case of its own. A
// null m matches the hooks added without a module.
void remove_hooks_of(Module *m)
{
	for (Hook *&head : Hooks) {
		Hook **link = &head;
		while (Hook *h = *link) {
			if (h->owner == m) {
				*link = h->next;
				delete h;
			} else {
				link = &h->next;
			}
		}
	}
}

// Must run while the module is still mapped, since r->free may point into its code. The entry is
// nulled afterwards so that the next owner of this slot does not find a stale pointer.
void release_slot_entries(ModDataRegistration *r)
{
	if (r->type != MODDATATYPE_CLIENT)
		return;
	for (ClientRec *c : g.clients) {
		void **entry = &c->client.data_slots[r->slot];
		if (*entry && r->free)
			r->free(entry);
		*entry = nullptr;
	}
}

void remove_slots_of(Module *m)
{
	ModDataRegistration **link = &registrations;
	while (ModDataRegistration *r = *link) {
		if (r->owner != m) {
			link = &r->next;
			continue;
		}
		release_slot_entries(r);
		if (r->type == MODDATATYPE_CLIENT)
			client_slot_used[r->slot] = false;
		*link = r->next;
		// The forward chain is already mended through link; the back pointer needs its own repair,
		// and becomes null when r was the head.
		if (r->next)
			r->next->prev = r->prev;
		delete r;
	}
}

} // namespace

std::vector<Module *> &modules()
{
	return loaded_modules;
}

Module *module_find(const std::string &name)
{
	for (Module *m : loaded_modules)
		if (m->name == name)
			return m;
	return nullptr;
}

// A name with a slash is a path and is used unchanged. Otherwise "foo" and "foo.so" in "/m" both
// give "/m/foo.so".
static std::string module_path(const std::string &name, const std::string &dir)
{
	if (name.find('/') != std::string::npos)
		return name;
	std::string file = name;
	if (file.size() < 3 || file.compare(file.size() - 3, 3, ".so") != 0)
		file += ".so";
	return dir + "/" + file;
}

static std::string module_name(const std::string &name)
{
	// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
	// "/x/foo.so" ends as "foo".
	std::string base = name.substr(name.find_last_of('/') + 1);
	if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0)
		base.resize(base.size() - 3);
	return base;
}

/* The names of the modules in dir, as loadmodule takes them. */
static std::vector<std::string> module_names_in(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d)) {
			std::string_view file = e->d_name;
			if (file.size() > 3 && file.substr(file.size() - 3) == ".so")
				names.emplace_back(file.substr(0, file.size() - 3));
		}
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// Modules are told apart by base name alone, so a second load of "foo" from another path returns
// the first one. A failure is reported through config_error and gives null; a module returned from
// a fresh load is listed but not yet initialised.
Module *module_load(const std::string &name, const std::string &dir, const std::string &where)
{
	if (Module *m = module_find(module_name(name)))
		return m;
	std::string path = module_path(name, dir);
	// Only a bare name gets the list of near names; a missing path is left for dlopen to report.
	if (access(path.c_str(), F_OK) != 0 && name.find('/') == std::string::npos) {
		const std::vector<std::string> names = module_names_in(dir);
		std::string near = nearest_name(module_name(name), names);
		std::string known;
		for (const std::string &n : names)
			known += (known.empty() ? "" : ", ") + n;
		config_error("%sloadmodule %s: no %s in %s%s", where.c_str(), name.c_str(),
		             path.substr(path.rfind('/') + 1).c_str(), dir.c_str(),
		             (near.empty() ? "; it has " + (known.empty() ? std::string("none") : known)
		                           : "; did you mean '" + near + "'?")
		                 .c_str());
		return nullptr;
	}
	// RTLD_NOW makes an unresolved function fail the load here instead of at its first call while
	// the server runs.
	void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!dl) {
		config_error("%sloadmodule %s: cannot load %s: %s", where.c_str(), name.c_str(), path.c_str(),
		             dlerror());
		return nullptr;
	}
	auto *header = symbol<ModuleHeader *>(dl, "Mod_Header");
	// The symbol's own address is taken as the text, so a module must define Mod_Version as a char
	// array and not as a pointer.
	auto *version = symbol<const char *>(dl, "Mod_Version");
	auto *compiler = symbol<const unsigned int *>(dl, "compiler_version");
	const char *refusal = nullptr;
	std::string detail;
	// The first failed check gives the refusal. Until all pass, only the module's data is read and
	// none of its entry points is called, though dlopen has already run its static constructors.
	if (!header || !header->modversion) {
		refusal = "it has no Mod_Header";
	} else if (strcmp(header->modversion, QUORVANE_MODULE_INTERFACE) != 0) {
		refusal = "its interface tag is not " QUORVANE_MODULE_INTERFACE;
		detail = header->modversion;
	} else if (!version || strcmp(version, QUORVANE_BUILD_VERSION) != 0) {
		refusal = "it was built for another server build (Mod_Version), this server is " QUORVANE_BUILD_VERSION;
		detail = version ? version : "none";
	} else if (!compiler || *compiler != QUORVANE_COMPILER_VERSION) {
		refusal = "it was built by another compiler version than this server";
		detail = compiler ? std::to_string(*compiler) : "none";
	}
	auto init = symbol<int (*)(ModuleInfo *)>(dl, "Mod_Init");
	if (!refusal && !init)
		refusal = "it has no Mod_Init";
	if (refusal) {
		config_error("%sloadmodule %s: refused, %s%s%s", where.c_str(), name.c_str(), refusal,
		             detail.empty() ? "" : ": ", detail.c_str());
		dlclose(dl);
		return nullptr;
	}
	Module *m = new Module;
	m->name = module_name(name);
	m->path = path;
	m->dl = dl;
	m->header = header;
	m->mod_test = symbol<int (*)(ModuleInfo *)>(dl, "Mod_Test");
	m->mod_init = init;
	m->mod_load = symbol<int (*)(ModuleInfo *)>(dl, "Mod_Load");
	m->mod_unload = symbol<int (*)(ModuleInfo *)>(dl, "Mod_Unload");
	m->info.size = sizeof(ModuleInfo);
	m->info.handle = m;
	loaded_modules.push_back(m);
	// From here a failure goes through module_unload, because Mod_Test may already have added
	// hooks, slots or commands. Mod_Unload is not called then, as initialised is still false.
	if (m->mod_test && m->mod_test(&m->info) != 0) {
		config_error("%sloadmodule %s: its configuration test setup (Mod_Test) failed", where.c_str(),
		             name.c_str());
		module_unload(m);
		return nullptr;
	}
	return m;
}

std::vector<std::string> module_versions(const std::string &dir)
{
	std::vector<std::string> files;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d)) {
			std::string_view name = e->d_name;
			if (name.size() > 3 && name.substr(name.size() - 3) == ".so")
				files.emplace_back(name);
		}
		closedir(d);
	}
	std::sort(files.begin(), files.end());
	std::vector<std::string> lines;
	for (const std::string &file : files) {
		// Lazy binding is enough to read the header. Its strings are copied into lines before
		// dlclose can unmap them.
		void *dl = dlopen((dir + "/" + file).c_str(), RTLD_LAZY | RTLD_LOCAL);
		auto *header = dl ? symbol<ModuleHeader *>(dl, "Mod_Header") : nullptr;
		if (header && header->name && header->version)
			lines.push_back(std::string(header->name) + " " + header->version);
		else
			lines.push_back(file + " (not a module of this server)");
		if (dl)
			dlclose(dl);
	}
	return lines;
}

// On false the module has been unloaded and deleted, so the caller must drop its pointer.
bool module_init(Module *m)
{
	if (m->initialised)
		return true;
	m->info.module_load = 1;
	if (m->mod_init(&m->info) != 0) {
		log_line(ULOG_ERROR, "module", "MODULE_INIT_FAILED", "module " + m->name + ": Mod_Init failed");
		module_unload(m);
		return false;
	}
	m->initialised = true;
	return true;
}

void module_load_done(Module *m)
{
	if (m->loaded)
		return;
	if (m->mod_load)
		m->mod_load(&m->info);
	m->loaded = true;
}

void module_log_loaded(const Module *m)
{
	log_line(ULOG_INFO, "module", "MODULE_LOADED",
	         "module " + m->name + " " + (m->header->version ? m->header->version : "") + " loaded");
}

// The order matters: Mod_Unload runs while the registrations still stand, the slots' free
// functions run while the code is mapped, and dlclose comes after both. m is gone on return.
void module_unload(Module *m)
{
	if (m->initialised && m->mod_unload)
		m->mod_unload(&m->info);
	remove_slots_of(m);
	remove_hooks_of(m);
	commands_remove_owned(m);
	loaded_modules.erase(std::remove(loaded_modules.begin(), loaded_modules.end(), m), loaded_modules.end());
	dlclose(m->dl);
	delete m;
}

void modules_unload_all()
{
	// The latest loaded goes first, so a module is unloaded before those it may have built on.
	// Each call shortens the list, which ends the loop.
	while (!loaded_modules.empty())
		module_unload(loaded_modules.back());
}

// Empties every slot of one client, where release_slot_entries empties one slot of every client.
// The registrations stay.
void slots_release(Client *client)
{
	for (ModDataRegistration *r = registrations; r; r = r->next) {
		if (r->type != MODDATATYPE_CLIENT)
			continue;
		void **entry = &client->data_slots[r->slot];
		if (*entry && r->free)
			r->free(entry);
		*entry = nullptr;
	}
}

std::vector<std::string> command_names()
{
	std::vector<std::string> names;
	for (const auto &kv : command_table)
		names.push_back(kv.first);
	return names;
}

const CommandEntry *command_find(const std::string &name)
{
	auto it = command_table.find(upper(name));
	return it == command_table.end() ? nullptr : &it->second;
}

void commands_remove_owned(Module *m)
{
	std::erase_if(command_table, [m](const auto &kv) { return kv.second.owner == m; });
}

void commands_clear()
{
	command_table.clear();
}

void hooks_clear()
{
	remove_hooks_of(nullptr);
}

} // namespace qrvn

Hook *HookAddMain(Module *module, int hooktype, int priority, HookIntFunc intfunc, void (*voidfunc)(void),
                  char *(*)(void), const char *(*)(void))
{
	if (hooktype < 0 || hooktype >= MAXHOOKTYPES)
		return nullptr;
	Hook *h = new Hook{};
	h->type = hooktype;
	h->priority = priority;
	// Both kinds of function share one field; intfunc wins when both are given.
	h->intfunc = intfunc ? intfunc : reinterpret_cast<HookIntFunc>(voidfunc);
	h->owner = module;
	/* Lowest priority first; equal priorities keep the order in which they came. */
	Hook **link = &Hooks[hooktype];
	// With priorities 0, 5, 5 in the list, a new 5 goes last and a 3 goes right after the 0.
	while (*link && (*link)->priority <= priority)
		link = &(*link)->next;
	h->next = *link;
	*link = h;
	return h;
}

ModDataRegistration *ModDataAdd(Module *module, ModDataRegistration req)
{
	if (req.type != MODDATATYPE_CLIENT) {
		qrvn::log_line(ULOG_ERROR, "module", "MODDATA_UNSUPPORTED",
		               std::string("data slot ") + (req.name ? req.name : "?") + ": only client slots exist");
		return nullptr;
	}
	int slot = -1;
	// The slot < 0 condition stops at the lowest free index: with 0 and 2 taken, it is 1.
	for (int i = 0; i < MODDATA_MAX_CLIENT && slot < 0; i++)
		if (!qrvn::client_slot_used[i])
			slot = i;
	if (slot < 0) {
		qrvn::log_line(ULOG_ERROR, "module", "MODDATA_FULL",
		               std::string("data slot ") + (req.name ? req.name : "?") +
		                   ": every client slot is taken");
		return nullptr;
	}
	qrvn::client_slot_used[slot] = true;
	// The request is copied, but its name remains the caller's pointer.
	ModDataRegistration *r = new ModDataRegistration(req);
	r->owner = module;
	r->slot = slot;
	r->unloaded = 0;
	r->prev = nullptr;
	r->next = qrvn::registrations;
	if (r->next)
		r->next->prev = r;
	qrvn::registrations = r;
	return r;
}

/* A rehash loads the modules new to the configuration but unloads none, so every module is already kept as
 * MOD_OPT_PERM asks until the server stops. */
void ModuleSetOptions(Module *, int, int)
{
}

// Takes the name without ".so", as module_name stores it; "foo.so" is not found.
int is_module_loaded(const char *name)
{
	return name && qrvn::module_find(name) ? 1 : 0;
}

void *CommandAdd(Module *module, const char *cmd, CommandFunc func, int maxpara, int flags)
{
	std::string name = qrvn::upper(cmd ? cmd : "");
	// The name is already folded, so "join" is refused once "JOIN" exists, and the first owner
	// keeps the command.
	if (name.empty() || !func || qrvn::command_table.count(name)) {
		qrvn::log_line(ULOG_ERROR, "module", "COMMAND_ADD_FAILED", "command " + name + " cannot be added");
		return nullptr;
	}
	return &(qrvn::command_table[name] = qrvn::CommandEntry{func, maxpara, flags, module});
}

// 1 means that a handler was called, not that it succeeded; an unknown command or a null client
// gives 0.
int do_cmd(Client *client, MessageTag *mtags, const char *cmd, int parc, const char *parv[])
{
	const qrvn::CommandEntry *e = qrvn::command_find(cmd ? cmd : "");
	if (!e || !client)
		return 0;
	e->func(client, mtags, parc, parv);
	return 1;
}
