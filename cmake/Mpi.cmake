# mordavine-mpi: the same program spread over the processes of an MPI job, built from the core
# library plus src/mpi/ when MORDAVINE_MPI is on. Only this target links MPI; the core stays free
# of it, so mordavine itself never needs an MPI runtime.
# The C interface, used from C++ (the C++ bindings are deprecated); FindMPI needs C enabled.
enable_language(C)
find_package(MPI REQUIRED COMPONENTS C)
find_program(MORDAVINE_MPIEXEC NAMES mpirun mpiexec REQUIRED)

file(GLOB MORDAVINE_MPI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/mpi/*.cpp)
list(REMOVE_ITEM MORDAVINE_MPI_SOURCES ${CMAKE_SOURCE_DIR}/src/mpi/main.cpp)

add_library(mordavine_mpi STATIC ${MORDAVINE_MPI_SOURCES})
target_link_libraries(mordavine_mpi PUBLIC mordavine_core MPI::MPI_C)
# mpi.h would otherwise pull the deprecated C++ bindings into every C++ file that includes it.
target_compile_definitions(mordavine_mpi PUBLIC OMPI_SKIP_MPICXX=1 MPICH_SKIP_MPICXX=1)

add_executable(mordavine-mpi ${CMAKE_SOURCE_DIR}/src/mpi/main.cpp)
target_link_libraries(mordavine-mpi PRIVATE mordavine_mpi)
install(TARGETS mordavine-mpi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mpi)

# Packages: with this build, cpack makes two, mordavine as always and mordavine-mpi beside it,
# which needs an MPI runtime to start its processes (mpirun comes with openmpi-bin); the
# libraries it links are found by dpkg-shlibdeps like those of mordavine.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified mpi)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME mordavine)
set(CPACK_DEBIAN_MPI_PACKAGE_NAME mordavine-mpi)
set(CPACK_DEBIAN_MPI_PACKAGE_DEPENDS openmpi-bin)
set(CPACK_COMPONENT_MPI_DESCRIPTION
    "mordavine spread over the processes of an MPI job\nThe same search as mordavine, with its directories shared between the processes\nof an MPI job, for trees too large for one client's metadata round trips.")
