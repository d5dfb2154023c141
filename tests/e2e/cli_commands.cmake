# The administrative commands run as processes of the built executable against a fresh data
# directory each: streams, exit statuses and the files they leave behind.
find_program(FOLIOARK_PYTHON3 python3 REQUIRED)
foreach(name dispatch db_commands user_commands health_command config_show gc_command export_command scan_command
             restore_interrupted
             import_command import_crash import_walk)
  add_test(NAME e2e_cli_${name}
           COMMAND ${FOLIOARK_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/cli/${name}_test.py $<TARGET_FILE:folioark>)
  set_tests_properties(e2e_cli_${name} PROPERTIES TIMEOUT 300 LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endforeach()
# The import tests make their corpus with calibre and ffmpeg and run the import several times.
set_tests_properties(e2e_cli_import_command e2e_cli_import_crash PROPERTIES TIMEOUT 900)
