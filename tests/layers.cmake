# The source floors only point down and the core holds no widget header:
# scripts/check-layers.sh over src/, with the QtWidgets headers of this
# build as the list of widget headers.
get_target_property(VEXMOOR_QT_INCLUDES Qt6::Widgets INTERFACE_INCLUDE_DIRECTORIES)
list(FILTER VEXMOOR_QT_INCLUDES INCLUDE REGEX "/QtWidgets$")
list(GET VEXMOOR_QT_INCLUDES 0 VEXMOOR_QT_WIDGETS_DIR)
set(VEXMOOR_CHECK_LAYERS ${PROJECT_SOURCE_DIR}/scripts/check-layers.sh)

add_test(NAME check_layers
    COMMAND bash ${VEXMOOR_CHECK_LAYERS} ${PROJECT_SOURCE_DIR}/src ${VEXMOOR_QT_WIDGETS_DIR})

# The check itself catches what it is for: a copy of src/ with an include
# from a floor above and a widget header in the core must fail with both
# named. The copy lives in the build folder and is made afresh each run.
set(VEXMOOR_PLANTED_SRC ${CMAKE_CURRENT_BINARY_DIR}/planted-src)
add_test(NAME check_layers_catches_planted
    COMMAND sh -c "rm -rf \"$1\" && cp -R \"$2\" \"$1\" || exit 2
echo '#include \"ui/MainForm.h\"' >> \"$1/base/TextUtil.h\"
echo '#include <QDialog>' >> \"$1/session/Session.cpp\"
out=$(bash \"$3\" \"$1\" \"$4\"); rc=$?
echo \"$out\"
[ $rc -eq 1 ] || { echo \"exit code $rc, not 1\"; exit 1; }
echo \"$out\" | grep -q 'base/TextUtil.h:[0-9]*: #include \"ui/MainForm.h\" reaches up from base to ui' || exit 1
echo \"$out\" | grep -q 'session/Session.cpp:[0-9]*: #include <QDialog> is a widget header in the core floor session' || exit 1
rm -rf \"$1\""
            sh ${VEXMOOR_PLANTED_SRC} ${PROJECT_SOURCE_DIR}/src ${VEXMOOR_CHECK_LAYERS} ${VEXMOOR_QT_WIDGETS_DIR})
