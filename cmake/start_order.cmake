# The shipped link's placement of what the short commands touch from exec to exit
# (cmake/start_order.txt, made by scripts/start-order): those input sections go first in .text and
# in .bss, so a run faults in a few pages of each instead of pages spread over the whole binary.
# Writes the linker script to `out`; the link that names it takes the rest of .text and .bss as
# the default script places them.
function(vellomar_start_order_script out)
  set(list_file ${PROJECT_SOURCE_DIR}/cmake/start_order.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines REGEX "^(text|bss) ")
  set(text "")
  set(bss "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^text (.+)$")
      string(APPEND text "    ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^bss (.+)$")
      string(APPEND bss "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  file(WRITE ${out}.new
    "/* Made from cmake/start_order.txt by cmake/start_order.cmake. */\n"
    "SECTIONS\n{\n  .text.vellomar_start : {\n${text}  }\n}\nINSERT BEFORE .text;\n"
    "SECTIONS\n{\n  .bss.vellomar_start (NOLOAD) : {\n${bss}  }\n}\nINSERT BEFORE .bss;\n")
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.new)
endfunction()
