/*
 * Zel.h: the whole Zel runtime.
 */
#ifndef ZEL_H
#define ZEL_H

#include <Zel/ZelArray.h>
#include <Zel/ZelBase.h>
#include <Zel/ZelBundle.h>
#include <Zel/ZelData.h>
#include <Zel/ZelDateFormatter.h>
#include <Zel/ZelDictionary.h>
#include <Zel/ZelLocale.h>
#include <Zel/ZelNumber.h>
#include <Zel/ZelPropertyList.h>
#include <Zel/ZelRunLoop.h>
#include <Zel/ZelSet.h>
#include <Zel/ZelStream.h>
#include <Zel/ZelString.h>
#include <Zel/ZelTimeZone.h>
#include <Zel/ZelURL.h>

#endif
