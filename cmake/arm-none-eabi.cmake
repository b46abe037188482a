# Cross build for the AT91SAM7X256 (ARM7TDMI) with the GNU Arm embedded toolchain.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_SIZE arm-none-eabi-size)

# No linking while probing the compiler: there is no board library to link against yet.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# C and C++ in Thumb state with interworking: about a third smaller than ARM code, which keeps
# the image small in flash; the start-up, the exception entries and the few functions that need
# ARM-only instructions (mrs/msr) are ARM code, and every call between the two states goes
# through bx. The C library comes from the matching Thumb multilib (armv4t).
set(TOVI_CPU_FLAGS "-mcpu=arm7tdmi -mfloat-abi=soft")
set(TOVI_CODE_FLAGS "${TOVI_CPU_FLAGS} -mthumb -mthumb-interwork -ffunction-sections -fdata-sections -fstack-usage -fcallgraph-info=su")
set(CMAKE_C_FLAGS_INIT "${TOVI_CODE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TOVI_CODE_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++")
set(CMAKE_ASM_FLAGS_INIT "${TOVI_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
