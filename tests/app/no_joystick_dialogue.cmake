# cmake -P script: runs the haptic test program (through EMULATOR, if given)
# on a machine without joysticks, answers its prompt, and checks its dialogue
# and exit status: no joystick listed, any choice refused, -1.
file(WRITE "${WORK_DIR}/answer.txt" "0\n")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}"
  INPUT_FILE "${WORK_DIR}/answer.txt"
  OUTPUT_VARIABLE output
  ERROR_VARIABLE error
  RESULT_VARIABLE status
  TIMEOUT 60)
# Windows' text mode writes CR LF.
string(REPLACE "\r\n" "\n" output "${output}")
string(REPLACE "\r\n" "\n" error "${error}")
set(expected_output "Joysticks:\n  none\nSelect the joystick to test: ")
set(expected_error "Invalid choice.\n")
if(NOT output STREQUAL expected_output OR NOT error STREQUAL expected_error)
  message(FATAL_ERROR "the program printed\n[${output}]\n[${error}]\nexpected\n[${expected_output}]\n[${expected_error}]")
endif()
if(NOT status EQUAL 255)
  message(FATAL_ERROR "the program ended with ${status}, expected 255")
endif()
