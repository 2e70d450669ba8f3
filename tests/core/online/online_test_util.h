#pragma once

#include <gtest/gtest.h>

#include "online/account_client.h"

namespace quellor::testing {

// The AccountError that `call` throws; a test failure when it throws none.
template <typename Call>
online::AccountError account_error_of(Call call) {
    try {
        call();
    } catch (const online::AccountError& error) {
        return error;
    }
    ADD_FAILURE() << "no AccountError";
    return online::AccountError("none");
}

}  // namespace quellor::testing
