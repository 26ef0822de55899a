# Fails when doxygen wrote any warning into LOG.
file(READ ${LOG} warnings)
string(STRIP "${warnings}" warnings)
if(warnings)
    message(FATAL_ERROR "doxygen warned:\n${warnings}")
endif()
