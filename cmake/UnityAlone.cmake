# Sources that keep a translation unit of their own in a unity build, for a
# clash that the lines FastBuild.cmake reads do not show (it groups sources
# by the names that start their lines and those of their headers).
set(ZELVAN_UNITY_ALONE "")

