# Compile settings shared by every target of our own code.
add_library(quellor_settings INTERFACE)
target_compile_options(quellor_settings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Werror
    # GCC 12 reports false positives inside libstdc++ string code at -O2/-O3 (clang builds
    # the fuzz targets and knows none of these).
    "$<$<CXX_COMPILER_ID:GNU>:-Wno-error=restrict;-Wno-error=array-bounds;-Wno-error=stringop-overflow>")
target_compile_definitions(quellor_settings INTERFACE QUELLOR_VERSION="${PROJECT_VERSION}")
if(WIN32)
    # Windows 10 API level, wide-character Win32 calls, and no min/max macros from windows.h.
    target_compile_definitions(quellor_settings INTERFACE
        _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX)
endif()

if(QUELLOR_SANITIZE)
    set(_san -fsanitize=${QUELLOR_SANITIZE} -fno-omit-frame-pointer)
    if(QUELLOR_SANITIZE MATCHES "undefined")
        list(APPEND _san -fno-sanitize-recover=undefined)
    endif()
    # Sanitizers apply to every target (also third-party code we compile) so their runtimes agree.
    add_compile_options(${_san})
    add_link_options(${_san})
endif()

# Build-time defaults of the service addresses; each can be overridden by an environment
# variable at run time (see README).
set(QUELLOR_ACCOUNT_API_BASE "https://api.quellor.app/api/v1" CACHE STRING "Online service base")
# Windows runs the vendor's signed installer; elsewhere the vendor's Linux archive is unpacked
# after its published SHA-256 (the checksum list beside the release) has matched.
if(WIN32)
    set(_installer "https://ollama.com/download/OllamaSetup.exe")
else()
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64|ARM64")
        set(_engine_arch arm64)
    else()
        set(_engine_arch amd64)
    endif()
    set(_installer
        "https://github.com/ollama/ollama/releases/latest/download/ollama-linux-${_engine_arch}.tar.zst")
endif()
set(QUELLOR_INSTALLER_URL "${_installer}" CACHE STRING "Engine installer or archive")
set(QUELLOR_INSTALLER_SHA256_URL
    "https://github.com/ollama/ollama/releases/latest/download/sha256sum.txt"
    CACHE STRING "SHA-256 list published beside the engine archive")
set(QUELLOR_SERVICE_SITE_NAME "quellor.app" CACHE STRING "Service web site display name")
# The model table's tags live under one publisher namespace ("<namespace>/<model>:<tag>"); the
# balanced model is the hub's GGUF build published by that same namespace unless set here.
set(QUELLOR_MODEL_NAMESPACE "Quellor" CACHE STRING "Publisher namespace of the model tags")
set(QUELLOR_BALANCED_MODEL_TAG "" CACHE STRING
    "Engine tag of the balanced model (empty: hf.co/<namespace>/WeirdCompound-v1.7-24b-GGUF:Q4_K_M)")
if(NOT QUELLOR_MODEL_NAMESPACE MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
    message(FATAL_ERROR "QUELLOR_MODEL_NAMESPACE must be one registry name, got '${QUELLOR_MODEL_NAMESPACE}'")
endif()
if(QUELLOR_BALANCED_MODEL_TAG STREQUAL "")
    set(QUELLOR_BALANCED_MODEL_TAG_VALUE
        "hf.co/${QUELLOR_MODEL_NAMESPACE}/WeirdCompound-v1.7-24b-GGUF:Q4_K_M")
else()
    set(QUELLOR_BALANCED_MODEL_TAG_VALUE "${QUELLOR_BALANCED_MODEL_TAG}")
endif()

# The build-time defaults above, as compile definitions of the config layer.
set(QUELLOR_CONFIG_DEFINITIONS
    QUELLOR_DEFAULT_ACCOUNT_API_BASE="${QUELLOR_ACCOUNT_API_BASE}"
    QUELLOR_DEFAULT_INSTALLER_URL="${QUELLOR_INSTALLER_URL}"
    QUELLOR_DEFAULT_INSTALLER_SHA256_URL="${QUELLOR_INSTALLER_SHA256_URL}"
    QUELLOR_DEFAULT_SERVICE_SITE_NAME="${QUELLOR_SERVICE_SITE_NAME}"
    QUELLOR_MODEL_NAMESPACE="${QUELLOR_MODEL_NAMESPACE}"
    QUELLOR_DEFAULT_BALANCED_MODEL_TAG="${QUELLOR_BALANCED_MODEL_TAG_VALUE}")
