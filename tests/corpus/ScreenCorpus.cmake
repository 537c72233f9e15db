# The screen-like image corpus, drawn with FreeType in the run that uses it: a static library shared by the
# application's tests and the accuracy benchmark, whichever is configured first. Neither links it into the
# executable.
if(NOT TARGET ScreenCorpus)
    find_package(Freetype REQUIRED)
    add_library(ScreenCorpus STATIC ${CMAKE_CURRENT_LIST_DIR}/ScreenCorpus.cpp)
    target_include_directories(ScreenCorpus PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(ScreenCorpus PRIVATE Freetype::Freetype tessary_warnings)
endif()
