# The time the sources are from, for everything that carries a date (the manual pages' footers,
# the package's files and its changelog), so that two builds of one version give the same bytes
# wherever and whenever they are made, from a clone or an archive, with git or without: the day
# that the top CMakeLists.txt gives the version (PROJECT_DATE), at midnight UTC. A time the
# caller set in SOURCE_DATE_EPOCH (a distribution's build) wins.

# day_epoch(OUT DAY): DAY, written YYYY-MM-DD, at 00:00 UTC in seconds since 1970.
function(day_epoch out day)
  if(NOT day MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "\"${day}\" is not a day written YYYY-MM-DD")
  endif()
  set(year "${CMAKE_MATCH_1}")
  set(month "${CMAKE_MATCH_2}")
  set(mday "${CMAKE_MATCH_3}")
  # Days since 1970-01-01 in the Gregorian calendar, with years counted from March so that a
  # leap day is the last day of its year: 146097 days in 400 years, 719468 from 0000-03-01.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${mday} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR epoch "(${era} * 146097 + ${day_of_era} - 719468) * 86400")
  # A day that is not in the calendar (02-30) lands on another one.
  epoch_day(back "${epoch}")
  if(NOT back STREQUAL day)
    message(FATAL_ERROR "\"${day}\" is not a day of the calendar")
  endif()
  set(${out} "${epoch}" PARENT_SCOPE)
endfunction()

# epoch_day(OUT EPOCH): the day (YYYY-MM-DD, UTC) of EPOCH, in seconds since 1970.
function(epoch_day out epoch)
  # string(TIMESTAMP) formats the time in SOURCE_DATE_EPOCH, which is the process's: the
  # caller's value is put back.
  set(caller_set "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP day "%Y-%m-%d" UTC)
  if(caller_set STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${caller_set}")
  endif()
  set(${out} "${day}" PARENT_SCOPE)
endfunction()

# source_date_epoch(OUT DAY): SOURCE_DATE_EPOCH when the caller set it, else DAY's midnight.
function(source_date_epoch out day)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${out} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
  else()
    day_epoch(epoch "${day}")
    set(${out} "${epoch}" PARENT_SCOPE)
  endif()
endfunction()

# source_day(OUT DAY): the day of source_date_epoch(DAY), written YYYY-MM-DD.
function(source_day out day)
  source_date_epoch(epoch "${day}")
  epoch_day(result "${epoch}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
