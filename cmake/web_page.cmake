# cmake -DWEB_DIR=DIR -DOUT=FILE -P web_page.cmake: the web client as one self-contained page, the HTML of
# DIR/index.html with its style sheet and scripts written inline, so that one answer carries all of it.
function(inline_file html tag_text kind file out)
  string(FIND "${html}" "${tag_text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${WEB_DIR}/index.html has no ${tag_text}")
  endif()
  file(READ "${WEB_DIR}/${file}" body)
  # The first </script or </style inside the body would end the inline element early.
  string(TOLOWER "${body}" lower)
  string(FIND "${lower}" "</${kind}" early)
  if(NOT early EQUAL -1)
    message(FATAL_ERROR "${WEB_DIR}/${file} contains </${kind} and cannot be written inline")
  endif()
  string(REPLACE "${tag_text}" "<${kind}>\n${body}</${kind}>" html "${html}")
  set(${out} "${html}" PARENT_SCOPE)
endfunction()

file(READ "${WEB_DIR}/index.html" page)
inline_file("${page}" "<link rel=\"stylesheet\" href=\"style.css\">" style style.css page)
inline_file("${page}" "<script src=\"irc.js\"></script>" script irc.js page)
inline_file("${page}" "<script src=\"app.js\"></script>" script app.js page)
file(WRITE "${OUT}.tmp" "${page}")
file(RENAME "${OUT}.tmp" "${OUT}")
