// Whole reads of the small text files the server names: its configuration and the message of the day.
#ifndef QUORVANE_UTIL_FILE_H
#define QUORVANE_UTIL_FILE_H

#include <string>

namespace qrvn
{

/* The whole content of the file at path into text: true; false with errno set when it cannot be opened or read
 * (text is then left partly filled). */
bool read_whole_file(const char *path, std::string &text);

} // namespace qrvn

#endif
