# Signing steps of the development package, run as scripts so that output redirection needs no shell:
#   cmake -DACTION=trust -DTOOL=tessary-codesign -DKEY=… -DTEAM=… -DOUTPUT=trusted-signers -P Signing.cmake
#     writes the trust store line of the key (made first when the key file does not exist yet)
#   cmake -DACTION=sign -DTOOL=… -DKEY=… -DTEAM=… -DIDENTIFIER=… -DPACKAGE=Tessary.app -DSTAMP=… -P Signing.cmake
#     signs the package as its last build step
if(ACTION STREQUAL "trust")
    if(NOT EXISTS "${KEY}")
        get_filename_component(folder "${KEY}" DIRECTORY)
        file(MAKE_DIRECTORY "${folder}")
        execute_process(COMMAND "${TOOL}" keygen --key "${KEY}" --team "${TEAM}" OUTPUT_QUIET RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "cannot make the package's signing key ${KEY}")
        endif()
    endif()
    execute_process(COMMAND "${TOOL}" trust-line --key "${KEY}" --team "${TEAM}"
                    OUTPUT_VARIABLE line RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cannot read the package's signing key ${KEY}")
    endif()
    file(WRITE "${OUTPUT}.partial" "# The signer of this build's package (docs/code-signing.md).\n${line}")
    file(RENAME "${OUTPUT}.partial" "${OUTPUT}")
elseif(ACTION STREQUAL "sign")
    execute_process(COMMAND "${TOOL}" sign --key "${KEY}" --team "${TEAM}" --identifier "${IDENTIFIER}" "${PACKAGE}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cannot sign ${PACKAGE}")
    endif()
    file(TOUCH "${STAMP}")
else()
    message(FATAL_ERROR "Signing.cmake: unknown ACTION ${ACTION}")
endif()
