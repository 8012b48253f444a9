#pragma once
// The main function of every test program: SW_TEST_MAIN and
// SW_TEST_GUILESS_MAIN set up the application exactly as QTEST_MAIN and
// QTEST_GUILESS_MAIN do, but run the test object guarded: an exception that
// escapes a test function (or its data function, init or cleanup) is reported
// as that function's failure, with the exception's text, and the remaining
// functions still run. Plain Qt Test would report it and then abort the whole
// program, hiding every later result.
//
// A test program with a main of its own calls run_guarded<Test>(argc, argv)
// in place of QTest::qExec. The test build refuses the plain Qt Test mains.

#include <QMetaObject>
#include <QTest>

#include <exception>
#include <string>

namespace spotwarden::testing {

/// The test object T, whose slots are invoked through a copy of T's meta-object
/// that catches what a slot throws. Qt Test finds and calls the test functions
/// through metaObject(); everything else about T stays as it is.
template <typename T>
class Guarded : public T {
public:
    using T::T;
    const QMetaObject* metaObject() const override { return &guarded_meta(); }

private:
    static const QMetaObject& guarded_meta() {
        static const QMetaObject meta = [] {
            QMetaObject copy = T::staticMetaObject;
            copy.d.static_metacall = &guarded_call;
            return copy;
        }();
        return meta;
    }

    static void guarded_call(QObject* object, QMetaObject::Call call, int id, void** args) {
        const auto forward = T::staticMetaObject.d.static_metacall;
        if (call != QMetaObject::InvokeMetaMethod) {
            forward(object, call, id, args);
            return;
        }
        try {
            forward(object, call, id, args);
        } catch (const std::exception& e) {
            const std::string message = std::string("Unexpected exception: ") + e.what();
            QTest::qFail(message.c_str(), __FILE__, __LINE__);
        } catch (...) {
            QTest::qFail("Unexpected exception of an unknown type", __FILE__, __LINE__);
        }
    }
};

/// QTest::qExec for a guarded T, for test programs with a main of their own.
template <typename T>
int run_guarded(int argc, char** argv) {
    Guarded<T> test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace spotwarden::testing

// Qt Test's own main, set-up included, around the guarded test object.
#define SW_TEST_MAIN(TestObject)                                                                   \
    QTEST_MAIN_WRAPPER(spotwarden::testing::Guarded<TestObject>, QTEST_MAIN_SETUP())
#define SW_TEST_GUILESS_MAIN(TestObject)                                                           \
    QTEST_MAIN_WRAPPER(spotwarden::testing::Guarded<TestObject>, QTEST_QAPP_SETUP(QCoreApplication))
