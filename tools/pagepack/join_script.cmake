# Joins the page script's source files (in name order) into the one app.js the page loads.
#   cmake -DOUT=<app.js> -DSRC_DIR=<ui/src> -P join_script.cmake
file(GLOB parts ${SRC_DIR}/*.js)
list(SORT parts)
set(joined "")
foreach(part ${parts})
  file(READ ${part} text)
  string(APPEND joined "${text}")
endforeach()
file(WRITE ${OUT}.tmp "${joined}")
file(RENAME ${OUT}.tmp ${OUT})
