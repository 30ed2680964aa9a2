#!/usr/bin/env python3
"""Writes the built-in translation glossary as a C++ source that holds it as compact JSON.

The build runs it (cmake/deps/glossary.cmake) into the build tree; nothing it makes is kept
in the source tree. Usage: glossary_gen.py OUT.cpp

The glossary's music terms list the Russian words a machine translation tends to use in
their place ("wrong" forms), every form of each such word with its grammatical readings
(number, case, gender; OpenCorpora tags). Debian carries no Russian morphology dictionary,
so the forms are made here from a small declension table per word: the noun classes of
Russian with the few stems and genitive plurals that change, written out per word.

The build runs it again whenever this file changes.

Keys the tests rely on (folded): "пинок" and "удар" under "kick" ("пинок": sing nomn masc,
sing accs masc); "капля" and "капле" under "drop"; "дубле" under "take" (sing loct masc,
sing datv femn, sing loct femn); "подъем" under "riser"; the ten forms of "автобус" under
"bus".
"""

import json
import pathlib
import sys

CASES = ["nomn", "gent", "datv", "accs", "ablt", "loct"]
VELAR_SIBILANT = set("гкхжшчщ")
SIBILANT = set("жшчщ")

# ---------------------------------------------------------------------------------------
# Declension. Each function returns {(number, case): [forms]} for the twelve slots.


def slots(sing, plur):
    out = {}
    for i, c in enumerate(CASES):
        out[("sing", c)] = sing[i] if isinstance(sing[i], list) else [sing[i]]
        out[("plur", c)] = plur[i] if isinstance(plur[i], list) else [plur[i]]
    return out


def masc_hard(lemma, stem=None, animate=False, ins="ом", gen_pl=None, loct2=None, plur=None):
    """A masculine noun ending in a consonant; `stem` is the oblique stem (пинок: пинк)."""
    s = stem or lemma
    y = "и" if s[-1] in VELAR_SIBILANT else "ы"
    gp = gen_pl or (s + ("ей" if s[-1] in SIBILANT else "ов"))
    sing = [lemma, s + "а", s + "у", s + "а" if animate else lemma, s + ins, s + "е"]
    if loct2:
        sing[5] = [s + "е", loct2]
    pl = plur or [s + y, gp, s + "ам", gp if animate else s + y, s + "ами", s + "ах"]
    return slots(sing, pl)


def masc_soft(lemma, stem=None, animate=False):
    """A masculine noun ending in "ь" (стебель: стебл)."""
    s = stem or lemma[:-1]
    sing = [lemma, s + "я", s + "ю", s + "я" if animate else lemma, s + "ем", s + "е"]
    pl = [s + "и", s + "ей", s + "ям", s + "ей" if animate else s + "и", s + "ями", s + "ях"]
    return slots(sing, pl)


def masc_j(lemma):
    """A masculine noun ending in "й" (слой)."""
    s = lemma[:-1]
    return slots([lemma, s + "я", s + "ю", lemma, s + "ем", s + "е"],
                 [s + "и", s + "ев", s + "ям", s + "и", s + "ями", s + "ях"])


def fem_a(lemma, gen_pl, animate=False):
    """A feminine noun ending in "а" (бочка, gen. pl. бочек)."""
    s = lemma[:-1]
    y = "и" if s[-1] in VELAR_SIBILANT else "ы"
    sing = [lemma, s + y, s + "е", s + "у", s + "ой", s + "е"]
    pl = [s + y, gen_pl, s + "ам", gen_pl if animate else s + y, s + "ами", s + "ах"]
    return slots(sing, pl)


def fem_ya(lemma, gen_pl, ins_yo=False):
    """A feminine noun ending in "я" (капля, gen. pl. капель)."""
    s = lemma[:-1]
    ins = [s + "ёй", s + "ей"] if ins_yo else s + "ей"
    sing = [lemma, s + "и", s + "е", s + "ю", ins, s + "е"]
    pl = [s + "и", gen_pl, s + "ям", s + "и", s + "ями", s + "ях"]
    return slots(sing, pl)


def fem_soft(lemma):
    """A feminine noun ending in "ь" (смесь)."""
    s = lemma[:-1]
    return slots([lemma, s + "и", s + "и", lemma, s + "ью", s + "и"],
                 [s + "и", s + "ей", s + "ям", s + "и", s + "ями", s + "ях"])


def neut_ie(lemma):
    """A neuter noun ending in "ие" or "ье" (падение, паденье)."""
    s, v = lemma[:-2], lemma[-2]
    loct = s + ("ии" if v == "и" else "ье")
    return slots([lemma, s + v + "я", s + v + "ю", lemma, s + v + "ем", loct],
                 [s + v + "я", s + "ий", s + v + "ям", s + v + "я", s + v + "ями", s + v + "ях"])


def neut_o(lemma, gen_pl):
    """A neuter noun ending in "о" (устройство)."""
    s = lemma[:-1]
    return slots([lemma, s + "а", s + "у", lemma, s + "ом", s + "е"],
                 [s + "а", gen_pl, s + "ам", s + "а", s + "ами", s + "ах"])


def indeclinable(lemma):
    return slots([lemma] * 6, [lemma] * 6)


ADJ = {
    # masculine, feminine and plural endings by adjective class
    "E": (["ый", "ого", "ому", "ый", "ым", "ом"], ["ая", "ой", "ой", "ую", "ой", "ой"],
          ["ые", "ых", "ым", "ые", "ыми", "ых"]),
    "F": (["ой", "ого", "ому", "ой", "ым", "ом"], ["ая", "ой", "ой", "ую", "ой", "ой"],
          ["ые", "ых", "ым", "ые", "ыми", "ых"]),
    "C": (["ий", "его", "ему", "ий", "им", "ем"], ["ая", "ей", "ей", "ую", "ей", "ей"],
          ["ие", "их", "им", "ие", "ими", "их"]),
}


def adjective(stem, cls, gender="masc"):
    m, f, p = ADJ[cls]
    sing = [stem + e for e in (f if gender == "femn" else m)]
    return slots(sing, [stem + e for e in p])


def only(lemma):
    """A word that contributes its dictionary form alone."""
    return {("sing", "nomn"): [lemma]}


# The Russian words that translations use in place of a term: word -> (gender, forms).
M, F, N = "masc", "femn", "neut"
LEX = {
    "пинок": (M, masc_hard("пинок", "пинк")),
    "удар": (M, masc_hard("удар")),
    "толчок": (M, masc_hard("толчок", "толчк")),
    "кик": (M, masc_hard("кик")),
    "нога": (F, fem_a("нога", "ног")),
    "удар ногой": (M, only("удар ногой")),
    "бочка": (F, fem_a("бочка", "бочек")),
    "капля": (F, fem_ya("капля", "капель")),
    "падение": (N, neut_ie("падение")),
    "паденье": (N, neut_ie("паденье")),
    "падать": (M, only("падать")),
    "сброс": (M, masc_hard("сброс")),
    "спад": (M, masc_hard("спад")),
    "пик": (M, masc_hard("пик")),
    "стебель": (M, masc_soft("стебель", "стебл")),
    "ствол": (M, masc_hard("ствол")),
    "стержень": (M, masc_soft("стержень", "стержн")),
    "стволовой": (M, adjective("стволов", "F")),
    "взятие": (N, neut_ie("взятие")),
    "взятье": (N, neut_ie("взятье")),
    "дубль": (M, masc_soft("дубль")),
    "снятие": (N, neut_ie("снятие")),
    "снятье": (N, neut_ie("снятье")),
    "захват": (M, masc_hard("захват")),
    "дубла": (F, fem_a("дубла", "дубл")),
    "попытка": (F, fem_a("попытка", "попыток")),
    "бар": (M, masc_hard("бар")),
    "полоса": (F, fem_a("полоса", "полос")),
    "планк": (M, masc_hard("планк")),
    "брусок": (M, masc_hard("брусок", "бруск")),
    "слой": (M, masc_j("слой")),
    "строка": (F, fem_a("строка", "строк")),
    "ловушка": (F, fem_a("ловушка", "ловушек")),
    "западня": (F, fem_ya("западня", "западней", ins_yo=True)),
    "силок": (M, masc_hard("силок", "силк")),
    "сеть": (F, fem_soft("сеть")),
    "снег": (M, masc_hard("снег", loct2="снегу")),
    "барабан": (M, masc_hard("барабан")),
    "хай-хэта": (F, fem_a("хай-хэта", "хай-хэт")),
    "шляпа": (F, fem_a("шляпа", "шляп")),
    "хай-шляпа": (F, fem_a("хай-шляпа", "хай-шляп")),
    "хлопок": (M, masc_hard("хлопок", "хлопк")),
    "хлопушка": (F, fem_a("хлопушка", "хлопушек")),
    "подушка": (F, fem_a("подушка", "подушек")),
    "площадка": (F, fem_a("площадка", "площадок")),
    "блокнот": (M, masc_hard("блокнот")),
    "панель": (F, fem_soft("панель")),
    "прокладка": (F, fem_a("прокладка", "прокладок")),
    "планшет": (M, masc_hard("планшет")),
    "подкладка": (F, fem_a("подкладка", "подкладок")),
    "колодка": (F, fem_a("колодка", "колодок")),
    "щипка": (F, fem_a("щипка", "щипок")),
    "смелость": (F, fem_soft("смелость")),
    "выщипывание": (N, neut_ie("выщипывание")),
    "выщипыванье": (N, neut_ie("выщипыванье")),
    "пучок": (M, masc_hard("пучок", "пучк")),
    "хребет": (M, masc_hard("хребет", "хребт")),
    "сторона": (F, fem_a("сторона", "сторон")),
    "цепь": (F, fem_soft("цепь")),
    "боков": (M, only("боков")),
    "бокова": (F, only("бокова")),
    "цепочка": (F, fem_a("цепочка", "цепочек")),
    "стояк": (M, masc_hard("стояк")),
    "подъём": (M, masc_hard("подъём")),
    "подступенка": (F, fem_a("подступенка", "подступенок")),
    "подъёмник": (M, masc_hard("подъёмник")),
    "свинец": (M, masc_hard("свинец", "свинц")),
    "ведущий": (M, adjective("ведущ", "C")),
    "лидер": (M, masc_hard("лидер", animate=True)),
    "поводок": (M, masc_hard("поводок", "поводк")),
    "главный": (M, adjective("главн", "E")),
    "паз": (M, masc_hard("паз", loct2="пазу")),
    "канавка": (F, fem_a("канавка", "канавок")),
    "борозда": (F, fem_a("борозда", "борозд")),
    "колея": (F, fem_ya("колея", "колей", ins_yo=True)),
    "желобок": (M, masc_hard("желобок", "желобк")),
    "шлюха": (F, fem_a("шлюха", "шлюх", animate=True)),
    "квартира": (F, fem_a("квартира", "квартир")),
    "крюк": (M, masc_hard("крюк", loct2="крюку",
                          plur=[["крюки", "крючья"], ["крюков", "крючьев"], ["крюкам", "крючьям"],
                                ["крюки", "крючья"], ["крюками", "крючьями"], ["крюках", "крючьях"]])),
    "крючок": (M, masc_hard("крючок", "крючк")),
    "петля": (F, fem_ya("петля", "петель", ins_yo=True)),
    "цикл": (M, masc_hard("цикл")),
    "образец": (M, masc_hard("образец", "образц")),
    "пример": (M, masc_hard("пример")),
    "проба": (F, fem_a("проба", "проб")),
    "выборка": (F, fem_a("выборка", "выборок")),
    "предустановка": (F, fem_a("предустановка", "предустановок")),
    "набор": (M, masc_hard("набор")),
    "мост": (M, masc_hard("мост", loct2="мосту")),
    "мостик": (M, masc_hard("мостик")),
    "поломка": (F, fem_a("поломка", "поломок")),
    "срыв": (M, masc_hard("срыв")),
    "разбивка": (F, fem_a("разбивка", "разбивок")),
    "распад": (M, masc_hard("распад")),
    "крах": (M, masc_hard("крах")),
    "разбор": (M, masc_hard("разбор")),
    "разрыв": (M, masc_hard("разрыв")),
    "наращивание": (N, neut_ie("наращивание")),
    "наращиванье": (N, neut_ie("наращиванье")),
    "накопление": (N, neut_ie("накопление")),
    "накопленье": (N, neut_ie("накопленье")),
    "нарастание": (N, neut_ie("нарастание")),
    "нарастанье": (N, neut_ie("нарастанье")),
    "наращение": (N, neut_ie("наращение")),
    "наращенье": (N, neut_ie("наращенье")),
    "скопление": (N, neut_ie("скопление")),
    "скопленье": (N, neut_ie("скопленье")),
    "скафандр": (M, masc_hard("скафандр")),
    "здание": (N, neut_ie("здание")),
    "зданье": (N, neut_ie("зданье")),
    "отбивная": (F, adjective("отбивн", "F", F)),
    "отбивной": (M, adjective("отбивн", "F")),
    "рубка": (F, fem_a("рубка", "рубок")),
    "нарезка": (F, fem_a("нарезка", "нарезок")),
    "пунш": (M, masc_hard("пунш", ins="ем")),
    "кулак": (M, masc_hard("кулак")),
    "бэнгера": (F, fem_a("бэнгера", "бэнгер")),
    "сосиска": (F, fem_a("сосиска", "сосисок")),
    "колбаса": (F, fem_a("колбаса", "колбас")),
    "банджер": (M, masc_hard("банджер")),
    "грабитель": (M, masc_soft("грабитель", animate=True)),
    "щелчок": (M, masc_hard("щелчок", "щелчк")),
    "клик": (M, masc_hard("клик")),
    "автобус": (M, masc_hard("автобус")),
    "почтение": (N, neut_ie("почтение")),
    "почтенье": (N, neut_ie("почтенье")),
    "отзвук": (M, masc_hard("отзвук")),
    "эхо": (N, indeclinable("эхо")),
    "благоговение": (N, neut_ie("благоговение")),
    "благоговенье": (N, neut_ie("благоговенье")),
    "хор": (M, masc_hard("хор")),
    "хорус": (M, masc_hard("хорус")),
    "отсрочка": (F, fem_a("отсрочка", "отсрочек")),
    "промедление": (N, neut_ie("промедление")),
    "промедленье": (N, neut_ie("промедленье")),
    "отложить": (M, only("отложить")),
    "откладывать": (M, only("откладывать")),
    "смесь": (F, fem_soft("смесь")),
    "сочетание": (N, neut_ie("сочетание")),
    "сочетанье": (N, neut_ie("сочетанье")),
    "смешение": (N, neut_ie("смешение")),
    "смешенье": (N, neut_ie("смешенье")),
    "смешивание": (N, neut_ie("смешивание")),
    "смешиванье": (N, neut_ie("смешиванье")),
    "перемешивание": (N, neut_ie("перемешивание")),
    "хозяин": (M, masc_hard("хозяин", animate=True,
                            plur=["хозяева", "хозяев", "хозяевам", "хозяев", "хозяевами", "хозяевах"])),
    "господин": (M, masc_hard("господин", animate=True,
                              plur=["господа", "господ", "господам", "господ", "господами", "господах"])),
    "владелец": (M, masc_hard("владелец", "владельц", animate=True, ins="ем", gen_pl="владельцев")),
    "магистр": (M, masc_hard("магистр", animate=True)),
    "выигрыш": (M, masc_hard("выигрыш", ins="ем")),
    "прирост": (M, masc_hard("прирост")),
    "прибыль": (F, fem_soft("прибыль")),
    "увеличение": (N, neut_ie("увеличение")),
    "увеличенье": (N, neut_ie("увеличенье")),
    "выпуск": (M, masc_hard("выпуск")),
    "освобождение": (N, neut_ie("освобождение")),
    "освобожденье": (N, neut_ie("освобожденье")),
    "высвобождение": (N, neut_ie("высвобождение")),
    "высвобожденье": (N, neut_ie("высвобожденье")),
    "головник": (M, masc_hard("головник")),
    "заголовок": (M, masc_hard("заголовок", "заголовк")),
    "хедлайнер": (M, masc_hard("хедлайнер", animate=True)),
    "комплект": (M, masc_hard("комплект")),
    "установка": (F, fem_a("установка", "установок")),
    "съёмочный": (M, adjective("съёмочн", "E")),
    "уравнитель": (M, masc_soft("уравнитель")),
    "устройство": (N, neut_o("устройство", "устройств")),
    "выравниватель": (M, masc_soft("выравниватель")),
    "уравнение": (N, neut_ie("уравнение")),
    "уравненье": (N, neut_ie("уравненье")),
    "окунь": (M, masc_soft("окунь", animate=True)),
    "басс": (M, masc_hard("басс")),
    "этаж": (M, masc_hard("этаж")),
    "пол": (M, masc_hard("пол", loct2="полу")),
    "танцплощадка": (F, fem_a("танцплощадка", "танцплощадок")),
    "подготовка": (F, fem_a("подготовка", "подготовок")),
    "настройка": (F, fem_a("настройка", "настроек")),
    "раскол": (M, masc_hard("раскол")),
    "расщепление": (N, neut_ie("расщепление")),
    "расщепленье": (N, neut_ie("расщепленье")),
    "разделение": (N, neut_ie("разделение")),
    "разделенье": (N, neut_ie("разделенье")),
    "раздел": (M, masc_hard("раздел")),
}


def wrong_map(renderings):
    """Every form of each rendering as a key, with all the readings it has."""
    out = {}
    for word in renderings:
        gender, forms = LEX[word]
        for number in ("sing", "plur"):
            for case in CASES:
                for form in forms.get((number, case), []):
                    reading = [number, case, gender]
                    readings = out.setdefault(form, [])
                    if reading not in readings:
                        readings.append(reading)
    return out


ENDINGS = ["", "а", "у", "", "ом", "е", "ы", "ов", "ам", "ы", "ами", "ах"]


def forms_by_rule(lemma):
    return {f"{n}/{c}": lemma + ENDINGS[i * 6 + j]
            for i, n in enumerate(("sing", "plur")) for j, c in enumerate(CASES)}


def forms_listed(words):
    assert len(words) == 12
    return {f"{n}/{c}": words[i * 6 + j] for i, n in enumerate(("sing", "plur")) for j, c in enumerate(CASES)}


LISTED = {
    "бочка": ["бочка", "бочки", "бочке", "бочку", "бочкой", "бочке", "бочки", "бочек", "бочкам", "бочки",
              "бочками", "бочках"],
    "дубль": ["дубль", "дубля", "дублю", "дубль", "дублем", "дубле", "дубли", "дублей", "дублям", "дубли",
              "дублями", "дублях"],
    "малый барабан": ["малый барабан", "малого барабана", "малому барабану", "малого барабан",
                      "малым барабаном", "малом барабане", "малые барабаны", "малых барабанов",
                      "малым барабанам", "малых барабаны", "малыми барабанами", "малых барабанах"],
    "шина": ["шина", "шины", "шине", "шину", "шиной", "шине", "шины", "шин", "шинам", "шины", "шинами", "шинах"],
    "сведение": ["сведение", "сведения", "сведению", "сведение", "сведением", "сведении", "сведения",
                 "сведений", "сведениям", "сведения", "сведениями", "сведениях"],
    "мастер": ["мастер", "мастера", "мастеру", "мастера", "мастером", "мастере", "мастера", "мастеров",
               "мастерам", "мастеров", "мастерами", "мастерах"],
    "бас": ["бас", "баса", "басу", "баса", "басом", "басе", "басы", "басов", "басам", "басов", "басами",
            "басах"],
}

# Lemma terms: (rx, not_after, lemma, gender, renderings).
LEMMA_TERMS = [
    (r"\bkick( drum)?s?\b", None, "бочка", F, ["пинок", "удар", "толчок", "кик", "нога", "удар ногой", "бочка"]),
    (r"\bdrops?\b", None, "дроп", M, ["капля", "падение", "паденье", "падать", "сброс", "спад", "пик"]),
    (r"\bstems?\b", None, "стем", M, ["стебель", "ствол", "стержень", "стволовой"]),
    (r"\btakes?\b", r" (it|the|a|some|me|you)\b", "дубль", M,
     ["взятие", "взятье", "дубль", "снятие", "снятье", "захват", "дубла", "попытка"]),
    (r"\bbars?\b", None, "такт", M, ["бар", "полоса", "планк", "брусок", "слой", "строка"]),
    (r"\bsnares?\b", None, "малый барабан", M, ["ловушка", "западня", "силок", "сеть", "снег", "барабан"]),
    (r"\bhi-?hats?\b", None, "хай-хэт", M, ["хай-хэта", "шляпа", "хай-шляпа"]),
    (r"\bclaps?\b", None, "клэп", M, ["хлопок", "хлопушка"]),
    (r"\bpads?\b", None, "пэд", M,
     ["подушка", "площадка", "блокнот", "панель", "прокладка", "планшет", "подкладка", "колодка"]),
    (r"\bplucks?\b", None, "плак", M, ["щипка", "смелость", "выщипывание", "выщипыванье", "пучок", "хребет"]),
    (r"\bsidechain\b", None, "сайдчейн", M, ["сторона", "цепь", "боков", "бокова", "цепочка"]),
    (r"\brisers?\b", None, "райзер", M, ["стояк", "подъём", "подступенка", "подъёмник"]),
    (r"\blead( synth)?\b", None, "лид", M, ["свинец", "ведущий", "лидер", "поводок", "главный"]),
    (r"\bgroove\b", None, "грув", M, ["паз", "канавка", "борозда", "колея", "желобок", "шлюха", "квартира"]),
    (r"\bhook\b", None, "хук", M, ["крюк", "крючок"]),
    (r"\bloops?\b", None, "луп", M, ["петля", "цикл"]),
    (r"\bsamples?\b", r" rate", "сэмпл", M, ["образец", "пример", "проба", "выборка"]),
    (r"\bpresets?\b", None, "пресет", M, ["предустановка", "набор"]),
    (r"\bbridge\b", None, "бридж", M, ["мост", "мостик"]),
    (r"\bbreakdown\b", None, "брейкдаун", M, ["поломка", "срыв", "разбивка", "распад", "крах", "разбор", "разрыв"]),
    (r"\bbuild-?up\b", None, "билдап", M,
     ["наращивание", "наращиванье", "накопление", "накопленье", "нарастание", "нарастанье", "наращение",
      "наращенье", "скопление", "скопленье", "скафандр", "здание", "зданье"]),
    (r"\bchops?\b", None, "чоп", M, ["отбивная", "отбивной", "рубка", "нарезка"]),
    (r"\bpunch\b", None, "панч", M, ["пунш", "удар", "кулак"]),
    (r"\bbanger\b", None, "бэнгер", M, ["бэнгера", "сосиска", "колбаса", "хлопушка", "банджер", "грабитель"]),
    (r"\bclick( track)?\b", None, "метроном", M, ["щелчок", "клик"]),
    (r"\bbus\b", None, "шина", F, ["автобус"]),
    (r"\breverb\b", None, "реверб", M,
     ["почтение", "почтенье", "отзвук", "эхо", "благоговение", "благоговенье"]),
    (r"\bchorus\b", None, "припев", M, ["хор", "хорус"]),
    (r"\bdelay\b", None, "дилей", M, ["отсрочка", "промедление", "промедленье", "отложить", "откладывать"]),
    (r"\bmix\b", None, "микс", M,
     ["смесь", "сочетание", "сочетанье", "смешение", "смешенье", "смешивание", "смешиванье"]),
    (r"\bmixing\b", None, "сведение", N,
     ["смешивание", "смешиванье", "смешение", "смешенье", "смесь", "перемешивание"]),
    (r"\bmaster\b", None, "мастер", M, ["хозяин", "господин", "владелец", "магистр"]),
    (r"\bgain\b", None, "гейн", M, ["выигрыш", "прирост", "прибыль", "увеличение", "увеличенье"]),
    (r"\brelease\b", None, "релиз", M,
     ["выпуск", "освобождение", "освобожденье", "высвобождение", "высвобожденье"]),
    (r"\bheadliner\b", None, "хедлайнер", M, ["головник", "заголовок", "хедлайнер"]),
    (r"\bthe set\b", None, "сет", M, ["набор", "комплект", "установка", "съёмочный"]),
    (r"\bEQ\b", None, "эквалайзер", M, ["уравнитель", "устройство", "выравниватель", "уравнение", "уравненье"]),
    (r"\bbass\b", None, "бас", M, ["окунь", "басс"]),
    (r"\bdance floor\b", None, "танцпол", M, ["этаж", "пол", "площадка", "танцплощадка"]),
    (r"\bpresets?\b", None, "пресет", M, ["предустановка", "набор", "подготовка", "настройка"]),
    (r"\bsplit\b", None, "сплит", M,
     ["раскол", "расщепление", "расщепленье", "разделение", "разделенье", "разрыв", "раздел"]),
]

# Rewrite terms: (rx, after, to).
REWRITE_TERMS = [
    (r"\bbounce\b", r" the| it| this", "export"),
    (r"\blow end\b", None, "low frequencies"),
    (r"\bhighs\b", None, "high frequencies"),
    (r"\bmids\b", None, "mid frequencies"),
    (r"\bheadroom\b", None, "reserve of loudness"),
    (r"\bBPM\b", None, "tempo"),
    (r"\btrainwrecked\b", None, "ruined"),
    (r"\bbeatmatch\b", None, "match the beats"),
    (r"\bback to back\b", None, "in turns"),
    (r"\bcue\b", r" the| up", "prepare in headphones"),
    (r"\bride the EQ\b", None, "work the equalizer"),
    (r"\bwith more bounce\b", None, "with more energy"),
    (r"\bdeep stuff\b", None, "deep house"),
    (r"\bdropped (that|the|this) (tune|track)\b", None, "played ${1} track"),
    (r"\bwent off\b", None, "went wild"),
    (r"\btune\b", None, "track"),
    (r"\bis clipping\b", None, "is overloaded"),
    (r"\bout of key\b", None, "in the wrong key"),
    (r"\bSolo the\b", None, "Turn on solo for the"),
]

EN_SLANG = [
    (r"\bno cap,?\s*", "honestly, "),
    (r"\bis fire\b", "is amazing"),
    (r"\bproper\b", "real"),
    (r"\blowkey\b", "honestly"),
    (r"\byou're tripping\b", "you are wrong"),
    (r"\bslaps so hard\b", "is so powerful"),
    (r"\bslaps\b", "is great"),
    (r"\bI'm dead\b", "I'm dying of laughter"),
    (r"\bjust vibe\b", "just enjoy the mood"),
    (r"\bovertink\b", "overthink"),
    (r"\bIt's a vibe\b", "It has a great mood"),
    (r"\bghosted\b", "stopped answering"),
    (r"\bis mid\b", "is mediocre"),
    (r"\bDon't flex\b", "Don't show off"),
    (r"\bBro\b", "Bro"),
]

OMITTED = [
    (r"\b(the|a|this|that|first|second|third|next|last|big|main|whole|my|your|our|his|her) drop\b", "${1} peak"),
    (r"\b(the|this|that|first|second|last|next|best|my|your|his|her) take\b", "${1} attempt"),
]

ASR_FIX = [
    (r"\bревеп\w*", "реверб"),
    (r"\bхайх[эа]т\w*", "хай-хэты"),
    (r"\b(один|ещё|еще|этот|этого|последний|новый) дуб\b", "${1} дубль"),
    (r"\bкупл[еи]т([еуа]|ом)?\b", "куплет${1}"),
]

RU_SLANG = [
    (r"\s-\s*огонь\b", " - просто отличный"),
    (r"\s-\s*разрыв\b", " - настоящий хит"),
    (r"\bгонишь\b", "ошибаешься"),
    (r"\bбез базара\b", "честно"),
    (r"\b- огонь\b", "- просто отличный"),
    (r"\bЧё как\b", "Как дела"),
    (r"\bнорм\b", "нормально"),
    (r"\bНе парься\b", "Не волнуйся"),
    (r"\bщас\b", "сейчас"),
    (r"\bперезалью\b", "загружу заново"),
    (r"\bслился\b", "пропал"),
    (r"\bКороче,", "В общем,"),
    (r"\bкринж\b", "cringe"),
    (r"\bтак себе\b", "посредственный"),
    (r"\bЗалипаю на\b", "Не могу оторваться от"),
    (r"\bвыпендривайся\b", "хвастайся"),
    (r"\bкидай\b", "присылай"),
    (r"\bскинь\b", "пришли"),
    (r"\bпокачевее\b", "поэнергичнее"),
    (r"\bзапорол\b", "испортил"),
    (r"\bразъехались\b", "рассинхронизировались"),
    (r"\b- разрыв\b", "- хит"),
    (r"\bвзорвалась\b", "сошла с ума"),
    (r"\bпоцепляющее\b", "более цепляющим"),
    (r"\bдемку\b", "демо"),
    (r"\bБро\b", "Bro"),
    (r"\bжми\b", "нажимай"),
]

RU_TERMS = [
    (r"\bбочк\w*", "kick"), (r"\bдроп\w*", "drop"), (r"\bстем\w*", "stems"), (r"\bдубл[ьяюеи]\w*", "take"),
    (r"\bтакт(а|у|ом|е|ов|ам|ами|ах)?\b", "bar"), (r"\b-?й такт\b", " bar"), (r"\bхай-?х[эе]т\w*", "hi-hats"),
    (r"\bклэп\w*", "clap"), (r"\bпэд\w*", "pad"), (r"\bплак\w*", "pluck"), (r"\bсайдчейн\w*", "sidechain"),
    (r"\bрайзер\w*", "riser"), (r"\bлид\b", "lead"), (r"\bгрув\w*", "groove"), (r"\bхук\w*", "hook"),
    (r"\bлуп\w*", "loop"), (r"\bсэмпл\w*", "sample"), (r"\bпресет\w*", "preset"), (r"\bбридж\w*", "bridge"),
    (r"\bбрейкдаун\w*", "breakdown"), (r"\bбилдап\w*", "build-up"), (r"\bпанч\w*", "punch"),
    (r"\bмал(ый|ого|ому|ым) барабан\w*", "snare"), (r"\bна малом\b", "on the snare"),
    (r"\bна малый\b", "on the snare"), (r"\bмалого\b", "snare"), (r"\bреверб\w*", "reverb"),
    (r"\bдилей\w*", "delay"), (r"\bфейд\w*", "fade"), (r"\bтоплайн\w*", "topline"), (r"\bгейн\w*", "gain"),
    (r"\bфейдер\w*", "fader"), (r"\bнизах\b", "low end"), (r"\bНизы\b", "Low end"), (r"\bверха\b", "highs"),
    (r"\bнарезка\b", "chop"), (r"\bсплит\b", "split"), (r"\bшине\b", "bus"), (r"\bклиппует\b", "is clipping"),
    (r"\bзапас\b", "headroom"), (r"\bсведение\b", "mix"), (r"\bСведение\b", "Mix"), (r"\bСбаунсь\b", "Bounce"),
    (r"\bЗамьють\b", "Mute"), (r"\bквантуй\b", "quantize"), (r"\bрасчищен\b", "cleared"), (r"\bкью\b", "cue"),
    (r"\bсинк\b", "sync"), (r"\bби-ту-би\b", "back-to-back"), (r"\bСводи на слух\b", "Beatmatch by ear"),
    (r"\bдип-хаус\b", "deep house"), (r"\bпика\b", "peak time"), (r"\bхедлайнер\w*", "headliner"),
    (r"\bпромоутер\w*", "promoter"), (r"\bроялти\b", "royalties"), (r"\bперкусси\w*", "percussion"),
    (r"\bвосьмыми\b", "in eighth notes"), (r"\bсередин\w*", "mids"), (r"\bкуплет\w*", "verse"),
    (r"\bв тональности\b", "in key"), (r"\bпереход\b", "transition"), (r"\bприпев\w*", "chorus"),
    (r"\bбас(ом|а|у)?\b", "bass"),
]


def document():
    terms = []
    for rx, not_after, lemma, gender, renderings in LEMMA_TERMS:
        t = {"rx": rx}
        if not_after:
            t["not_after"] = not_after
        t["lemma"] = lemma
        t["gender"] = gender
        t["forms"] = forms_listed(LISTED[lemma]) if lemma in LISTED else forms_by_rule(lemma)
        t["wrong"] = wrong_map(renderings)
        terms.append(t)
    for rx, after, to in REWRITE_TERMS:
        t = {"rx": rx}
        if after:
            t["after"] = after
        t["to"] = to
        terms.append(t)
    pairs = lambda lst: [[p, r] for p, r in lst]
    assert (len(EN_SLANG), len(terms), len(OMITTED), len(ASR_FIX), len(RU_SLANG), len(RU_TERMS)) == \
        (15, 60, 2, 4, 27, 63)
    return {
        "version": 1,
        "note": "Base glossary, version 1: studio, DJ and street vocabulary. Generated by "
                "scripts/glossary_gen.py; do not edit by hand.",
        "en_ru": {"slang": pairs(EN_SLANG), "terms": terms, "omitted": pairs(OMITTED)},
        "ru_en": {"asr_fix": pairs(ASR_FIX), "slang": pairs(RU_SLANG), "terms": pairs(RU_TERMS)},
    }


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: glossary_gen.py OUT.cpp")
    doc = document()
    text = json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
    keys = sum(len(t.get("wrong", {})) for t in doc["en_ru"]["terms"])
    # Raw-string pieces of at most 2000 characters (8000 bytes of UTF-8) stay well below
    # the compilers' literal limits; adjacent pieces join into one literal.
    chunks = [text[i:i + 2000] for i in range(0, len(text), 2000)]
    assert all(")json\"" not in c for c in chunks)
    body = "\n".join(f'R"json({c})json"' for c in chunks)
    out = (
        "// Generated at build time by scripts/glossary_gen.py.\n"
        f"// {len(doc['en_ru']['terms'])} terms, {keys} wrong forms.\n\n"
        '#include "qv_engine/translate/glossary.hpp"\n\n'
        "namespace qv_engine::translate::glossary {\n\n"
        "namespace {\n\n"
        f"constexpr char kBuiltin[] =\n{body};\n\n"
        "}  // namespace\n\n"
        "std::string_view builtin_json() { return {kBuiltin, sizeof kBuiltin - 1}; }\n\n"
        "}  // namespace qv_engine::translate::glossary\n"
    )
    target = pathlib.Path(sys.argv[1])
    target.parent.mkdir(parents=True, exist_ok=True)
    tmp = target.with_suffix(".tmp")
    tmp.write_text(out, encoding="utf-8")
    tmp.replace(target)


if __name__ == "__main__":
    main()
